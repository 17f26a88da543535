// IPC helpers: POSIX shared memory and the process's System V semaphore set.
#include "common/ipc_cstyle.h"

#include "common/resource.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int sem_id = -1;
int sem_num = 0;
int sem_num_max = 0;

namespace {

constexpr mode_t SHM_MODE = 0644;
constexpr int SEM_FLAGS = IPC_CREAT | IPC_EXCL | 0644;

// The caller defines semctl's fourth argument on Linux.
union semun {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

void* map_shared(int fd, size_t size) {
    void* area = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (area == MAP_FAILED) {
        perror("mmap");
        return nullptr;
    }
    return area;
}

// The end of every operation on a handle: interruptions are not reported.
int op_result(int r, const char* name) {
    if (r == 0)
        return 0;
    if (errno != EINTR)
        perror(name);
    return -1;
}

int sem_change(const SemHandle* h, short delta, const char* name) {
    sembuf op{};
    op.sem_num = static_cast<unsigned short>(h->sem_idx);
    op.sem_op = delta; // +1 post, -1 wait, 0 wait for zero
    op.sem_flg = 0;    // neither SEM_UNDO nor IPC_NOWAIT
    return op_result(semop(h->set_id, &op, 1), name);
}

int set_value(int set, int idx, int value) {
    semun arg{};
    arg.val = value;
    return semctl(set, idx, SETVAL, arg);
}

} // namespace

void* ShmOpen(const char* name, size_t size) {
    shm_unlink(name); // always start from a fresh object
    UniqueFd fd{shm_open(name, O_CREAT | O_RDWR, SHM_MODE)};
    if (fd.get() < 0) {
        perror("shm_open");
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        perror("fstat");
        return nullptr;
    }
    if (st.st_size != 0) {
        // Another process created and sized it between our unlink and open.
        fputs("ShmOpen(): Memory already allocated...\n", stderr);
        return nullptr;
    }
    // An object left at size 0 would map, but every access to it would end the process.
    if (ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
        perror("ftruncate");
        return nullptr;
    }
    void* area = map_shared(fd.get(), size);
    if (area != nullptr)
        memset(area, 0, size);
    return area;
}

void* ShmAttach(const char* name) {
    UniqueFd fd{shm_open(name, O_RDWR, SHM_MODE)};
    if (fd.get() < 0)
        return nullptr;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        perror("fstat");
        return nullptr;
    }
    return map_shared(fd.get(), static_cast<size_t>(st.st_size));
}

int ShmUnlink(const char* name) {
    return shm_unlink(name);
}

int SemCreateSet(int count) {
    sem_id = semget(IPC_PRIVATE, count, SEM_FLAGS);
    if (sem_id < 0) {
        perror("semget");
        return -1;
    }
    sem_num_max = count;
    return 0;
}

int SemInit(SemHandle* handle, int value) {
    if (sem_id == -1 || sem_num >= sem_num_max) {
        handle->set_id = -1;
        return -1;
    }
    handle->set_id = sem_id;
    handle->sem_idx = sem_num++;
    if (set_value(handle->set_id, handle->sem_idx, value) != 0) {
        perror("semctl");
        return -1;
    }
    return 0;
}

int SemRemoveSet() {
    if (sem_id == -1)
        return -1;
    return semctl(sem_id, 0, IPC_RMID);
}

int SemPost(SemHandle* handle) {
    if (handle->set_id == -1)
        return -1;
    return sem_change(handle, 1, "SemPost");
}

int SemWait(SemHandle* handle) {
    if (handle->set_id == -1)
        return -1;
    return sem_change(handle, -1, "SemWait");
}

int SemWaitZ(SemHandle* handle) {
    if (handle->set_id == -1)
        return -1;
    SemPost(handle); // the waiter counts itself in
    return sem_change(handle, 0, "SemWaitZ");
}

int SemPostZ(SemHandle* handle) {
    if (handle->set_id == -1)
        return -1;
    return op_result(set_value(handle->set_id, handle->sem_idx, 0), "SemPostZ");
}
