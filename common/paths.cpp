/* Names of the files the plug-in works on. */
#include <string.h>

#include "paths.h"

Bool isVmdkFile(const char *filename) {
    const char *dot = strrchr(filename, '.');
    if (dot == nullptr || dot == filename || dot[1] == '\0')
        return FALSE;
    return strcmp(dot + 1, "vmdk") == 0 ? TRUE : FALSE;
}
