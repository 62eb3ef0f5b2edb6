/*
 * Moves each queued job through jobTaken, runJob and jobDone, on a worker or, when none could
 * start, on the submitting thread. The lock is dropped around runJob, so jobs overlap while queue
 * and counters stay consistent. stop() ends the loops through a flag they test on waking.
 */
#include "common/worker_crew.h"

#include "common/worker_threads.h"

namespace qvek2 {

void WorkerCrew::stop() {
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping_ = true;
    }
    workArrived_.notify_all();
    for (int32_t w = 0; w < memberCount_; ++w) {
        if (members_[w].started) {
            // Joined without the lock, which a worker needs to wake or to report its last job.
            members_[w].thread.join();
            members_[w].started = false;
        }
    }
}

void WorkerCrew::loop(int32_t index) {
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        ++idle_;
        workArrived_.wait(guard, [&] { return stopping_ || !queued_.empty(); });
        --idle_;
        if (stopping_) return;
        const int32_t job = queued_.pop();
        owner_->jobTaken(job);
        guard.unlock();
        owner_->runJob(index, job);
        guard.lock();
        owner_->jobDone(job);
        jobFinished.notify_all();
    }
}

void WorkerCrew::startIfNeeded() {
    {
        std::lock_guard<std::mutex> guard(lock);
        // A notified worker counts as idle until it reacquires the lock, so queued jobs are
        // compared too: one idle, two queued starts another.
        if (idle_ >= queued_.count || started_ >= memberCount_) return;
        const int32_t index = started_;
        if (startWorkerThread(members_[index].thread, [this, index] { loop(index); })) {
            members_[index].started = true;
            ++started_;
            return;
        }
        if (started_ > 0) return;  // those running take the job
    }
    for (;;) {
        int32_t job;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (queued_.empty()) return;
            job = queued_.pop();
            owner_->jobTaken(job);
        }
        owner_->runJob(0, job);
        std::lock_guard<std::mutex> guard(lock);
        owner_->jobDone(job);
        jobFinished.notify_all();
    }
}

}  // namespace qvek2
