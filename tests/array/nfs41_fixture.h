/* The NFSv4.1 tests' fixture: the binary's simulator restarted (no client,
 * session or open; default lease, no grace) before each test, a connection
 * with AUTH_SYS credentials, and helpers for sessions and results. */
#ifndef VELTRA_TEST_NFS41_FIXTURE_H
#define VELTRA_TEST_NFS41_FIXTURE_H

#include "nfs41_client.h"
#include "sim_fixture.h"

#include <memory>
#include <vector>

class Nfs41Fixture : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        ASSERT_EQ(sim->control("grace 0"), "ok");
        ASSERT_EQ(sim->control("restart"), "ok");
        ASSERT_EQ(sim->control("lease 3600"), "ok");
        v4c = connect();
        ASSERT_TRUE(v4c->ok());
    }
    CLIENT *v4() const { return v4c->get(); }
    /* Another connection; authUnix false: AUTH_NONE, another principal. */
    std::unique_ptr<TcpClient> connect(bool authUnix = true) const {
        return std::make_unique<TcpClient>(kSimAddr, sim->nfsPort(), kNfsProg, 4, authUnix);
    }
    std::unique_ptr<TcpClient> v4c;
};

/* SEQUENCE on slot 0 with the session's next value, then the rest. */
inline Compound &inSession(Compound &c, Session41 &s, bool cacheThis = false) {
    return c.sequence(s.id, s.nextSeq++, 0, 0, cacheThis);
}

inline std::vector<int32_t> statuses(const Reply41 &r) {
    std::vector<int32_t> out;
    for (size_t i = 0; i < r.count(); i++)
        out.push_back(r.statusAt(i));
    return out;
}

#endif
