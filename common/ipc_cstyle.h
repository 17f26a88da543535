// IPC helpers: named POSIX shared-memory areas and one private System V semaphore set per
// process, for programs whose processes share a memory area and signal each other. One process
// creates the area (ShmOpen) and the set (SemCreateSet), hands out semaphores (SemInit), then
// forks its workers, which inherit both; unrelated processes attach to the area by name.
//
// Ownership: ShmOpen/ShmAttach return mappings that last until the process ends (nothing here
// unmaps them); the name lasts until ShmUnlink. The semaphore set lasts until SemRemoveSet:
// System V sets outlive the processes that made them, so the creator must remove it.
//
// Concurrency: the shared area has no locking of its own; the semaphores are what order access
// to it. The globals sem_id, sem_num and sem_num_max belong to one process and are not
// protected: SemInit must not run in several threads at once. SemWait and SemWaitZ block.
// Semaphore operations use no SEM_UNDO (a process that ends does not give back what it took)
// and no IPC_NOWAIT.
//
// Results: 0 or -1, or a pointer that is null on failure; failures are reported with perror and
// the name of the failing call or operation. An operation interrupted by a signal returns -1
// without a message.
#pragma once

#include <cstddef>

// The process's semaphore set.
extern int sem_id;      // identifier of the set; -1 while there is none
extern int sem_num;     // the next semaphore of the set to hand out
extern int sem_num_max; // the number of semaphores in the set

// One semaphore of the set, filled by SemInit.
struct SemHandle {
    int set_id;  // identifier of the set; -1 when the handle was not initialised
    int sem_idx; // number of the semaphore within the set
};

// A fresh shared area of SIZE bytes, zero-filled, under NAME ("/name"; any earlier object of
// that name is removed first); created with permissions 0644. Null on failure.
void* ShmOpen(const char* name, size_t size);
// The existing area NAME, mapped whole; null (without a message) when it does not exist.
void* ShmAttach(const char* name);
// Removes the name; mappings stay valid. The result of shm_unlink.
int ShmUnlink(const char* name);

// Creates a new private set of COUNT semaphores (this process and its later children know it).
// sem_num is not reset.
int SemCreateSet(int count);
// Hands out the next semaphore of the set with the start value VALUE. -1 without a message when
// there is no set or it is exhausted (the handle's set_id is then -1).
int SemInit(SemHandle* handle, int value);
// Removes the set: the result of the removal, -1 when there is none. The globals keep their
// values.
int SemRemoveSet();

// Raises the semaphore by 1.
int SemPost(SemHandle* handle);
// Lowers it by 1, waiting while it is 0.
int SemWait(SemHandle* handle);
// Broadcast event on one semaphore whose value counts the waiters: SemWaitZ counts the caller
// in and waits until the value is 0; SemPostZ sets it to 0, releasing every waiter at once.
int SemWaitZ(SemHandle* handle);
int SemPostZ(SemHandle* handle);
