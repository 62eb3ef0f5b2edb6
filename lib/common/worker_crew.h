// The workers a stream owns and the queue of jobs they take, shared by the
// parallel compressor and decompressor.
//
// Jobs are indices into the owner's own job table; the crew knows nothing of
// what they hold. One lock guards the queue and, by the owner's choice, the
// owner's job states: a job's data is complete before it is queued and read
// by the owner only after the crew has reported it done, both under the
// lock, so the hand-off is one lock round per block and nothing inside a
// block's coding synchronises.
//
// Threads start as work arrives: one more whenever a job finds every
// started worker busy, up to the crew's size. Should the system refuse the
// very first thread, the caller's thread runs the queued jobs itself, with
// the first worker's record: slower, the same results.
#ifndef QVEK2_PARALLEL_WORKER_CREW_H
#define QVEK2_PARALLEL_WORKER_CREW_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "common/library_services.h"

namespace qvek2 {

// A fixed ring; its capacity never changes after creation.
template <class T>
struct Ring {
    T* slots = nullptr;
    int32_t capacity = 0;
    int32_t head = 0;
    int32_t count = 0;

    void push(T value) {
        if (count == capacity) reportInternalError(5002);
        slots[(head + count) % capacity] = value;
        ++count;
    }
    T pop() {
        T value = slots[head];
        head = (head + 1) % capacity;
        --count;
        return value;
    }
    [[nodiscard]] const T& front() const { return slots[head]; }
    [[nodiscard]] T& at(int32_t i) { return slots[(head + i) % capacity]; }
    [[nodiscard]] const T& at(int32_t i) const { return slots[(head + i) % capacity]; }
    [[nodiscard]] bool empty() const { return count == 0; }
    void clear() {
        head = 0;
        count = 0;
    }
};

// The jobs a crew of `workers` has in flight: one for each worker, and half
// as many again for blocks that finish before an older one and wait for it,
// holding their memory, since results leave strictly in order. Replaying the
// block times of the 178 MB mixed input (a block takes 0.5 to 1.6 times the
// mean) with 15 workers, this loses 0.5% (compressing) and 1.2%
// (decompressing) against two jobs per worker; one spare job loses 7% and
// 11%.
[[nodiscard]] constexpr int32_t jobsInFlight(int32_t workers) {
    return workers + (workers + 1) / 2;
}

// What a crew needs of its owner. The two state calls run with the lock held.
class CrewOwner {
  public:
    virtual void runJob(int32_t worker, int32_t job) = 0;
    virtual void jobTaken(int32_t job) = 0;
    virtual void jobDone(int32_t job) = 0;

  protected:
    ~CrewOwner() = default;
};

struct CrewMember {
    std::thread thread;
    bool started = false;
};

class WorkerCrew {
  public:
    std::mutex lock;
    std::condition_variable jobFinished;  // notified, under the lock, per job done

    // The members and the queue's slots (one per job) belong to the owner.
    void attach(CrewOwner* owner, CrewMember* members, int32_t memberCount, int32_t* queueSlots,
                int32_t queueCapacity) {
        owner_ = owner;
        members_ = members;
        memberCount_ = memberCount;
        queued_.slots = queueSlots;
        queued_.capacity = queueCapacity;
    }

    // Queues a job whose data is complete; `queue` runs under the lock first
    // (the owner marks the job queued there).
    template <class Queue>
    void submit(int32_t job, Queue&& queue) {
        {
            std::lock_guard<std::mutex> guard(lock);
            queue();
            queued_.push(job);
        }
        workArrived_.notify_one();
        startIfNeeded();
    }

    // Stops and joins every worker; jobs still queued are dropped, a job in
    // hand is finished first.
    void stop();

  private:
    void loop(int32_t index);
    void startIfNeeded();

    CrewOwner* owner_ = nullptr;
    CrewMember* members_ = nullptr;
    int32_t memberCount_ = 0;
    Ring<int32_t> queued_;
    std::condition_variable workArrived_;
    int32_t started_ = 0;
    int32_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace qvek2

#endif
