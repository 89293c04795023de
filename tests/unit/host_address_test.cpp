/* The client owner of NFSv4.1 is this host's first IPv4 address in the
 * order the host look-up lists them. Each case runs get_IP in a child,
 * this program again started by unshare(1) with namespaces of its own
 * (user, mount, host name), in which a hosts file of the case's is bound
 * over /etc/hosts and name look-ups read only that file. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string.h>
#include <string>

#include "../e2e/fast_clock.h"
#include "log_capture.h"
#include "pluginInt.h"

namespace {

constexpr const char *kHostName = "veltra-esx";

bool write_file(const std::string &path, const std::string &text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    close(fd);
    return ok;
}

/* In the child, inside its namespaces: the case's hosts file, a look-up
 * through files only, this host's name. Exits with a code that names the
 * step that failed. */
void enter_private_hosts(const std::string &dir) {
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        _exit(12);
    if (mount((dir + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
        mount((dir + "/nsswitch.conf").c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) !=
            0)
        _exit(13);
    if (sethostname(kHostName, strlen(kHostName)) != 0)
        _exit(14);
}

/* The child's work: get_IP and the warnings it wrote, on stdout. */
int resolve_in(const std::string &dir) {
    enter_private_hosts(dir);
    veltra_host::HostCallbacks cb = veltra_host::capture_callbacks(0);
    pluginWarning = cb.warning;
    char *address = get_IP();
    std::string text = std::string(address != nullptr ? address : "(null)") + "\n";
    for (const std::string &line : veltra_host::captured_texts(0, veltra_host::LogLevel::Warning))
        text += line;
    free(address);
    return write(1, text.data(), text.size()) == (ssize_t)text.size() ? 0 : 15;
}

/* The child's work for the cache: the address the cache gives at first,
 * again once the hosts file names another address for this host, and
 * after the cache's lifetime has passed (on a fast clock), one per line. */
int cache_in(const std::string &dir) {
    enter_private_hosts(dir);
    std::string text;
    auto cached = [&text] {
        char *address = get_IP_cached();
        text += std::string(address != nullptr ? address : "(null)") + "\n";
        free(address);
    };
    cached();
    if (!write_file(dir + "/hosts", std::string("10.1.1.6 ") + kHostName + "\n"))
        return 16;
    cached();
    {
        FastClock fast(1000);
        int64_t until = FastClock::nowMs() + 11000;
        for (int i = 0; i < 10000 && FastClock::nowMs() < until; i++)
            usleep(1000);
        cached();
    }
    return write(1, text.data(), text.size()) == (ssize_t)text.size() ? 0 : 15;
}

struct Outcome {
    std::string address;  /* what get_IP returned */
    std::string warnings; /* the warning lines written */
};

/* get_IP (or with mode "--cache-in", the cache's three answers) in a
 * child that sees `hosts` as /etc/hosts. */
Outcome address_with_hosts_file(const std::string &hosts, const char *mode = "--resolve-in") {
    char dirTemplate[] = "/tmp/veltra-hosts.XXXXXX";
    const char *dir = mkdtemp(dirTemplate);
    if (dir == nullptr) {
        ADD_FAILURE() << "mkdtemp";
        return {};
    }
    EXPECT_TRUE(write_file(std::string(dir) + "/hosts", hosts));
    EXPECT_TRUE(write_file(std::string(dir) + "/nsswitch.conf", "hosts: files\n"));

    char self[PATH_MAX] = {0};
    EXPECT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        dup2(out[1], 1);
        close(out[1]);
        execlp("unshare", "unshare", "--user", "--map-root-user", "--mount", "--uts", self, mode,
               dir, (char *)nullptr);
        _exit(10);
    }
    close(out[1]);
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, (size_t)n);
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "child failed at step " << WEXITSTATUS(status);
    unlink((std::string(dir) + "/hosts").c_str());
    unlink((std::string(dir) + "/nsswitch.conf").c_str());
    rmdir(dir);

    size_t end = text.find('\n');
    if (end == std::string::npos)
        return {text, ""};
    return {text.substr(0, end), text.substr(end + 1)};
}

TEST(HostAddressTest, FirstAddressInTheOrderOfTheHostsFile) {
    struct Case {
        const char *hosts;
        const char *expected;
    };
    const std::string name = kHostName;
    const Case cases[] = {
        /* a routable address listed first, then the loopback alias that
         * an address-sorting look-up would put first */
        {"10.1.1.5 veltra-esx\n127.0.1.1 veltra-esx\n", "10.1.1.5"},
        {"127.0.1.1 veltra-esx\n10.1.1.5 veltra-esx\n", "127.0.1.1"},
        /* several addresses on the first line for other names; an alias */
        {"192.0.2.1 other\n198.51.100.7 esx-alias veltra-esx\n10.1.1.5 veltra-esx\n",
         "198.51.100.7"},
        /* an IPv6 line first does not count for the IPv4 look-up */
        {"2001:db8::5 veltra-esx\n172.16.0.9 veltra-esx\n", "172.16.0.9"},
    };
    for (const Case &c : cases) {
        Outcome outcome = address_with_hosts_file(c.hosts);
        EXPECT_EQ(outcome.address, c.expected) << c.hosts;
        EXPECT_EQ(outcome.warnings, "") << c.hosts;
    }
}

TEST(HostAddressTest, UnknownHostNameGivesEmptyTextAndOneWarning) {
    Outcome outcome = address_with_hosts_file("10.1.1.5 some-other-host\n");
    EXPECT_EQ(outcome.address, "");
    EXPECT_EQ(outcome.warnings,
              "VeltraQZNasPlugin:Unable to get host information for this ESX host\n");
}

/* The address is kept for a while, then looked up again: a host whose
 * address changed names its new one in the requests after that. */
TEST(HostAddressTest, CachedAddressIsLookedUpAgainAfterItsLifetime) {
    Outcome outcome =
        address_with_hosts_file(std::string("10.1.1.5 ") + kHostName + "\n", "--cache-in");
    EXPECT_EQ(outcome.address + "\n" + outcome.warnings, "10.1.1.5\n10.1.1.5\n10.1.1.6\n")
        << "first look-up, kept within its lifetime, looked up again after it";
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "--resolve-in") == 0)
        return resolve_in(argv[2]);
    if (argc == 3 && strcmp(argv[1], "--cache-in") == 0)
        return cache_in(argv[2]);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
