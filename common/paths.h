/* Names of the files the plug-in works on. */
#ifndef PATHS_H
#define PATHS_H

#include "vixDiskLibNasPlugin.h"

/* Whether filename ends in ".vmdk" (after at least one character). */
Bool isVmdkFile(const char *filename);

#endif
