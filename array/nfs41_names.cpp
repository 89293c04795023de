/*
 * Turns NFSv4.1 operation numbers into names and text back into numbers, both from the data of
 * nfs41_op_names.h.
 */
#include "nfs41_names.h"

#include <ctype.h>
#include <stdlib.h>

#include "nfs41_op_names.h"

const char *nfs41OpName(uint32_t op) {
    return nfs41_op_name(op);
}

bool nfs41OpNumber(const std::string &text, uint32_t &op) {
    // A leading digit settles the form: "3" is read as a number, and "3x" fails at *end without a
    // try as a name.
    if (!text.empty() && isdigit((unsigned char)text[0])) {
        char *end = nullptr;
        unsigned long v = strtoul(text.c_str(), &end, 10);
        if (*end != '\0' || nfs41OpName((uint32_t)v) == nullptr)
            return false;
        op = (uint32_t)v;
        return true;
    }
    std::string upper;
    for (char ch : text)
        upper += (char)toupper((unsigned char)ch);
    for (const Nfs41OpName &entry : kNfs41OpNames) {
        if (upper == entry.name) {
            op = (uint32_t)entry.op;
            return true;
        }
    }
    return false;
}
