/* NFSv4.1 attribute sets: the plug-in's walk over a bitmap and its value
 * list (read_attributes_41), for any bitmap, any values, and lengths that
 * claim more than the records hold.
 *
 * Input: the bitmap's length word, that many bitmap words (as many as the
 * record holds), the value list's length word, then the values. */
#include <string.h>

#include "vaai_utils.h"

namespace {

uint32_t take_word(const uint8_t *&data, size_t &size) {
    uint32_t v = 0;
    for (int i = 0; i < 4 && size > 0; i++, data++, size--)
        v = v << 8 | *data;
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static fattr4 attr;
    attr.attrmask.bitmap4_len = take_word(data, size);
    for (u_int i = 0; i < attr.attrmask.bitmap4_len && i < NFS41_BITMAP_WORDS; i++)
        attr.attrmask.bitmap4_val[i] = take_word(data, size);
    attr.attr_vals.attrlist4_len = take_word(data, size);
    size_t values = size < NFS41_ATTRLIST_MAX ? size : NFS41_ATTRLIST_MAX;
    memcpy(attr.attr_vals.attrlist4_val, data, values);
    /* Bytes beyond the input are what the record held before: zero them
     * so that one input always reads the same. */
    memset(attr.attr_vals.attrlist4_val + values, 0, NFS41_ATTRLIST_MAX - values);
    uint64_t used = 0, fileSize = 0;
    read_attributes_41(attr, &fileSize, &used);
    return 0;
}
