// The plug-in makes AUTH_UNIX credentials with authunix_create_default();
// a test process that links this file replaces it (the executable exports
// its own, which the loaded plug-in binds to), so that a test can make it
// fail. Otherwise the library's is called.
#pragma once

namespace auth_shim {

// After `skip` more calls that go through, the next `count` calls return
// no credential.
void failNext(int count, int skip = 0);
// Calls that returned none since the last failNext.
int refused();

} // namespace auth_shim
