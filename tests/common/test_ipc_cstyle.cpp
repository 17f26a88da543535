// IPC helpers with forked processes. Every semaphore set and shared-memory name a test makes is
// removed again by the fixture, and every child is waited for (or killed) within a bound.
#include "common/ipc_cstyle.h"

#include "tests/common/stderr_capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int BOUND_MS = 5000; // longest wait for a child or a semaphore state

// Forks a child that runs FN and exits with its result.
pid_t spawn(const std::function<int()>& fn) {
    pid_t pid = fork();
    // _exit ends the child without running exit handlers or flushing stdio buffers copied from the
    // parent, so gtest output is not printed twice.
    if (pid == 0)
        _exit(fn());
    return pid;
}

// The child's exit code, or -1 when it did not end within the bound (it is then killed).
int wait_child(pid_t pid) {
    // WNOHANG makes waitpid return 0 while the child still runs, so this polls up to 500 times, 10
    // ms apart. A child ended by a signal also gives -1.
    for (int waited = 0; waited < BOUND_MS; waited += 10) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        usleep(10 * 1000);
    }
    // SIGKILL cannot be caught or ignored, so the blocking waitpid that follows returns and leaves
    // no zombie behind.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

// True once semctl(CMD) on the handle's semaphore reports WANT (bounded).
bool wait_for_sem(const SemHandle& h, int cmd, int want) {
    // Polling up to 1000 times, 5 ms apart, lets a test wait until a child is really blocked
    // (GETNCNT, GETZCNT) instead of guessing with a fixed sleep.
    for (int waited = 0; waited < BOUND_MS; waited += 5) {
        if (semctl(h.set_id, h.sem_idx, cmd) == want)
            return true;
        usleep(5 * 1000);
    }
    return false;
}

// A true result also reaps the child, so a later wait_child on the same pid could no longer
// collect its exit code. Use it where the child is expected to be still running.
bool child_done(pid_t pid) {
    return waitpid(pid, nullptr, WNOHANG) == pid;
}

class IpcTest : public testing::Test {
protected:
    std::vector<std::string> shm_names;

    // These three variables are not members of the fixture and outlive a test, so they are put
    // back before each one. A sem_id of -1 is what TearDown takes as "no set to remove".
    void SetUp() override {
        sem_id = -1;
        sem_num = 0;
        sem_num_max = 0;
    }
    // Runs after a failed ASSERT too. That matters because semaphore sets and shared-memory names
    // outlive the process. Unlinking a name the test has already removed just fails, and the
    // result is ignored.
    void TearDown() override {
        if (sem_id != -1)
            SemRemoveSet();
        for (const std::string& n : shm_names)
            ShmUnlink(n.c_str());
    }
    // The pid keeps test runs in parallel processes apart. The name is recorded before anything is
    // created under it, so cleanup covers a test that stops halfway.
    std::string shm_name(const char* what) {
        shm_names.push_back("/h_sys_test_" + std::to_string(getpid()) + "_" + what);
        return shm_names.back();
    }
};

using SemOp = int (*)(SemHandle*);
struct NamedOp {
    const char* name;
    SemOp op;
};
constexpr NamedOp named_ops[] = {
    {"SemPost", SemPost},
    {"SemWait", SemWait},
    {"SemWaitZ", SemWaitZ},
    {"SemPostZ", SemPostZ},
};

// ---- Semaphore set -----------------------------------------------------------------------

TEST_F(IpcTest, NoSetMeansUnusableHandles) {
    // The handle starts at 7 so that the -1 found later proves the failed SemInit wrote it.
    SemHandle h{7, 7};
    std::string err = stderr_of([&] {
        EXPECT_EQ(SemInit(&h, 1), -1);
        EXPECT_EQ(SemRemoveSet(), -1);
    });
    EXPECT_EQ(h.set_id, -1);
    for (const NamedOp& op : named_ops) {
        SCOPED_TRACE(op.name);
        EXPECT_EQ(op.op(&h), -1);
    }
    EXPECT_EQ(err, "");
}

TEST_F(IpcTest, SetIsHandedOutUntilExhausted) {
    ASSERT_EQ(SemCreateSet(2), 0);
    EXPECT_NE(sem_id, -1);
    EXPECT_EQ(sem_num_max, 2);
    SemHandle a{}, b{}, c{};
    ASSERT_EQ(SemInit(&a, 3), 0);
    ASSERT_EQ(SemInit(&b, 0), 0);
    EXPECT_EQ(a.set_id, sem_id);
    EXPECT_EQ(a.sem_idx, 0);
    EXPECT_EQ(b.sem_idx, 1);
    EXPECT_EQ(semctl(sem_id, 0, GETVAL), 3);
    EXPECT_EQ(semctl(sem_id, 1, GETVAL), 0);
    // Both semaphores of the set are taken, so the third request fails silently and leaves its
    // handle at -1, which SemPost then refuses.
    std::string err = stderr_of([&] { EXPECT_EQ(SemInit(&c, 1), -1); });
    EXPECT_EQ(err, "");
    EXPECT_EQ(c.set_id, -1);
    EXPECT_EQ(SemPost(&c), -1);

    EXPECT_EQ(SemPost(&a), 0);
    EXPECT_EQ(semctl(sem_id, 0, GETVAL), 4);
    EXPECT_EQ(SemWait(&a), 0);
    EXPECT_EQ(semctl(sem_id, 0, GETVAL), 3);
}

TEST_F(IpcTest, OperationsOnARemovedSetFailWithTheirName) {
    ASSERT_EQ(SemCreateSet(1), 0);
    SemHandle h{};
    ASSERT_EQ(SemInit(&h, 0), 0);
    ASSERT_EQ(SemRemoveSet(), 0);
    struct Case {
        SemOp op;
        const char* message;
    };
    // The handle still holds the removed set's id, so the kernel answers EINVAL. SemWaitZ prints
    // two lines because it posts through SemPost first and goes on to its own wait even when that
    // post fails.
    const Case cases[] = {
        {SemPost, "SemPost: Invalid argument\n"},
        {SemWait, "SemWait: Invalid argument\n"},
        {SemWaitZ, "SemPost: Invalid argument\nSemWaitZ: Invalid argument\n"},
        {SemPostZ, "SemPostZ: Invalid argument\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        int r = 0;
        std::string err = stderr_of([&] { r = c.op(&h); });
        EXPECT_EQ(r, -1);
        EXPECT_EQ(err, c.message);
    }
    sem_id = -1; // already gone
}

TEST_F(IpcTest, WaitBlocksUntilAnotherProcessPosts) {
    ASSERT_EQ(SemCreateSet(1), 0);
    SemHandle h{};
    ASSERT_EQ(SemInit(&h, 0), 0);
    pid_t child = spawn([&] { return SemWait(&h) == 0 ? 0 : 1; });
    ASSERT_GT(child, 0);
    ASSERT_TRUE(wait_for_sem(h, GETNCNT, 1)); // the child is blocked in its wait
    // The semaphore is still 0 here, so a child that had already ended would mean SemWait returned
    // without a post.
    EXPECT_FALSE(child_done(child));
    ASSERT_EQ(SemPost(&h), 0);
    EXPECT_EQ(wait_child(child), 0);
    // The post raised the value from 0 to 1 and the child's wait took it back to 0.
    EXPECT_EQ(semctl(h.set_id, h.sem_idx, GETVAL), 0);
}

TEST_F(IpcTest, OnePostZReleasesEveryWaiter) {
    ASSERT_EQ(SemCreateSet(1), 0);
    SemHandle h{};
    ASSERT_EQ(SemInit(&h, 0), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 2; ++i) {
        children.push_back(spawn([&] { return SemWaitZ(&h) == 0 ? 0 : 1; }));
        ASSERT_GT(children.back(), 0);
    }
    ASSERT_TRUE(wait_for_sem(h, GETZCNT, 2));
    EXPECT_EQ(semctl(h.set_id, h.sem_idx, GETVAL), 2); // each waiter counted itself in
    // The value goes from 2 to 0 in one call. Both children wait for zero, so both wake, whereas
    // an ordinary post would move the value further away from it.
    ASSERT_EQ(SemPostZ(&h), 0);
    for (pid_t c : children)
        EXPECT_EQ(wait_child(c), 0);
    EXPECT_EQ(semctl(h.set_id, h.sem_idx, GETVAL), 0);
}

// An empty handler is enough: it replaces the default action of SIGUSR1, which would kill the
// child instead of interrupting its wait.
void on_signal(int) {}

TEST_F(IpcTest, InterruptedWaitReturnsMinusOneSilently) {
    ASSERT_EQ(SemCreateSet(1), 0);
    SemHandle h{};
    ASSERT_EQ(SemInit(&h, 0), 0);
    int err_pipe[2];
    ASSERT_EQ(pipe(err_pipe), 0);
    pid_t child = spawn([&] {
        struct sigaction sa {};
        sa.sa_handler = on_signal; // no SA_RESTART: the wait ends with EINTR
        sigaction(SIGUSR1, &sa, nullptr);
        dup2(err_pipe[1], 2);
        close(err_pipe[0]);
        return SemWait(&h) == -1 ? 0 : 1;
    });
    ASSERT_GT(child, 0);
    // The parent must give up its own write end. Otherwise the pipe never reaches end of file
    // after the child exits, and the poll below times out.
    close(err_pipe[1]);
    // Once the child is counted as waiting, its handler is already installed, so the signal cannot
    // arrive too early.
    ASSERT_TRUE(wait_for_sem(h, GETNCNT, 1));
    kill(child, SIGUSR1);
    EXPECT_EQ(wait_child(child), 0);
    char buf[128];
    pollfd p{err_pipe[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, BOUND_MS), 1);
    // A result of 0 is end of file: the child, whose standard error was this pipe, closed it
    // without writing a byte.
    EXPECT_EQ(read(err_pipe[0], buf, sizeof buf), 0) << "the child printed something";
    close(err_pipe[0]);
}

// ---- Shared memory -----------------------------------------------------------------------

TEST_F(IpcTest, OpenGivesAFreshZeroedAreaAndAttachSharesIt) {
    const std::string name = shm_name("area");
    constexpr size_t AREA_SIZE = 8192;
    auto* first = static_cast<unsigned char*>(ShmOpen(name.c_str(), AREA_SIZE));
    ASSERT_NE(first, nullptr);
    memset(first, 0xAB, AREA_SIZE);

    // Opening the name again throws the old object away: a new, zeroed area.
    auto* area = static_cast<unsigned char*>(ShmOpen(name.c_str(), AREA_SIZE));
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(first[0], 0xAB); // the old mapping still holds the old object
    for (size_t i = 0; i < AREA_SIZE; ++i)
        ASSERT_EQ(area[i], 0) << i;
    memcpy(area, "from parent", 12);

    pid_t child = spawn([&] {
        auto* seen = static_cast<char*>(ShmAttach(name.c_str()));
        if (seen == nullptr || strcmp(seen, "from parent") != 0)
            return 1;
        // Five letters and the terminator fill offsets 8186 to 8191, the last bytes of the area,
        // so the check in the parent covers its far end as well as its start.
        memcpy(seen + AREA_SIZE - 6, "child", 6);
        return 0;
    });
    ASSERT_GT(child, 0);
    EXPECT_EQ(wait_child(child), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(area + AREA_SIZE - 6), "child");

    // After the name is gone the mapping stays; the name no longer attaches.
    EXPECT_EQ(ShmUnlink(name.c_str()), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(area), "from parent");
    // A non-null start value shows that the null found below came from ShmAttach.
    void* again = reinterpret_cast<void*>(1);
    std::string err = stderr_of([&] { again = ShmAttach(name.c_str()); });
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(err, "");
    EXPECT_EQ(ShmUnlink(name.c_str()), -1);
}

TEST_F(IpcTest, SharedAreaFailures) {
    void* area = reinterpret_cast<void*>(1);
    // The second slash makes the name invalid for shm_open. Only the start of the message is
    // compared, so the reason text may vary.
    std::string err = stderr_of([&] { area = ShmOpen("/bad/name", 64); });
    EXPECT_EQ(area, nullptr);
    EXPECT_EQ(err.rfind("shm_open: ", 0), 0u) << err;
    // An empty area cannot be mapped.
    const std::string name = shm_name("empty");
    // The call gets as far as mmap, which rejects a length of 0. The name was recorded by
    // shm_name, so TearDown unlinks it if the object was created.
    err = stderr_of([&] { area = ShmOpen(name.c_str(), 0); });
    EXPECT_EQ(area, nullptr);
    EXPECT_EQ(err, "mmap: Invalid argument\n");
}

} // namespace
