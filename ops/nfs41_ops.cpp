/* NFSv4.1 offload operations. Not offered yet: NFSv4.1 sessions do not
 * start, and these report a local failure should they ever be reached. */
#include "vaai_utils.h"

ret_code_t veltra_lookup_41(const char *, exNasPluginSession *, uint64_t *, uint64_t *,
                            VixDiskLibNasPluginAllocType *) {
    return {-1, 0, 0};
}

ret_code_t veltra_reserve_space_41(const char *, exNasPluginSession *) {
    return {-1, 0, 0};
}

ret_code_t veltra_clonefile_41(const char *, const char *, exNasPluginSession *, const char *) {
    return {-1, 0, 0};
}

ret_code_t veltra_vaai_support_41(exNasPluginSession *) {
    return {-1, 0, 0};
}
