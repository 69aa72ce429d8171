#pragma once
// A long wait on a thread of a bounded pool, and the pool's answer to it: the
// pool may start another thread in the waiting one's place, so that the
// threads able to take work stay as many as it was given.
//
//   {
//     const ThreadLent lent;   // this thread waits for a while
//     answer.wait();           // (a recognition, on other threads)
//   }
//
// A thread of no such pool lends nothing: ThreadLent then does nothing.
namespace zantrel {

// What a pool does when one of its threads begins and ends a long wait.
class ThreadLender {
 public:
  virtual void begin_lending() = 0;
  virtual void end_lending() = 0;

 protected:
  ~ThreadLender() = default;
};

// The lender of the calling thread (none by default); a pool sets it on
// each thread it starts.
void set_thread_lender(ThreadLender* lender);

// While it lives, the calling thread's pool (if any) counts this thread as
// lent out.
class ThreadLent {
 public:
  ThreadLent();
  ~ThreadLent();
  ThreadLent(const ThreadLent&) = delete;
  ThreadLent& operator=(const ThreadLent&) = delete;

 private:
  ThreadLender* lender_;
};

}  // namespace zantrel
