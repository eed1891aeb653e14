/*
 * The application object: configuration, default logger, log writers, worker pool and process
 * lock. It is created on first use and lives until the process ends, so that pool threads and late
 * loggers never meet a destroyed application.
 */
#include "tandrel/tandrelInternal.h"
#include "win32/win32Socket.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <pthread.h>

namespace Tandrel::Service {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPoolThreads = 4;

class WorkItemImpl : public ObjectImpl, public virtual WorkItem {
 public:
  explicit WorkItemImpl(std::function<void()> function) : function_(std::move(function)) {}

  bool Cancel() override { return Drop(); }

  /* Runs the function unless the item was cancelled; the function's captures go with it. */
  void RunIfPending() {
    State expected = State::kPending;
    if (!state_.compare_exchange_strong(expected, State::kRunning)) {
      return;
    }
    std::function<void()> function = std::move(function_);
    try {
      function();
    } catch (const std::exception &e) {
      DispatchLog("WorkerPool", kLogError, std::string("Work item failed: ") + e.what());
    }
    state_.store(State::kDone);
  }

  /* Ends a pending run before it starts and frees what the function holds. */
  bool Drop() {
    State expected = State::kPending;
    if (!state_.compare_exchange_strong(expected, State::kCancelled)) {
      return false;
    }
    function_ = nullptr;
    return true;
  }

 private:
  enum class State { kPending, kRunning, kDone, kCancelled };

  std::atomic<State> state_{State::kPending};
  std::function<void()> function_;  // owned by whoever moves state_ out of kPending
};

/* The calling thread's Enters without their Leave; one pool per process, so one count. */
thread_local int32_t tEnterDepth = 0;

class NamedThreadImpl : public ObjectImpl, public virtual System::NamedThread {
 public:
  NamedThreadImpl(std::function<void()> function, std::string name) : name_(std::move(name)) {
    try {
      thread_ = std::thread([function = std::move(function)] { function(); });
    } catch (const std::system_error &e) {
      throw Exception("Cannot start thread " + name_ + ": " + e.what());
    }
    pthread_setname_np(thread_.native_handle(), name_.substr(0, 15).c_str());
  }

  std::string GetName() const override { return name_; }

  void Join() override {
    std::lock_guard<std::mutex> guard(joinMutex_);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
      thread_.join();
    }
  }

 private:
  ~NamedThreadImpl() override {
    // A thread nobody joined runs on; it holds what its function captured.
    if (thread_.joinable()) {
      thread_.detach();
    }
  }

  const std::string name_;
  std::mutex joinMutex_;
  std::thread thread_;
};

class WorkerPoolImpl : public ObjectImpl, public virtual WorkerPool {
 public:
  void Enter() override { tEnterDepth++; }

  void Leave() override {
    if (tEnterDepth <= 0) {
      Panic("WorkerPool: Leave without Enter\n");
    }
    tEnterDepth--;
  }

  int32_t GetEnterDepth() const override { return tEnterDepth; }

  void StartThread(std::function<void()> function, const std::string &name,
                   Ref<System::NamedThread> &thread) override {
    thread = Ref<System::NamedThread>(new NamedThreadImpl(std::move(function), name));
  }

  Ref<WorkItem> RunAfter(int64_t delayMicroseconds, std::function<void()> function) override {
    Ref<WorkItemImpl> item(new WorkItemImpl(std::move(function)));
    Clock::time_point due =
        Clock::now() + std::chrono::microseconds(std::max<int64_t>(delayMicroseconds, 0));
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (!running_) {
        throw Exception("The worker pool is shut down");
      }
      queue_.emplace(Key{due, nextSeq_++}, item);
    }
    wake_.notify_one();
    return item;
  }

  Ref<WorkItem> Run(std::function<void()> function) override {
    return RunAfter(0, std::move(function));
  }

  void Start() {
    std::lock_guard<std::mutex> control(controlMutex_);
    std::lock_guard<std::mutex> guard(mutex_);
    if (running_) {
      return;
    }
    running_ = true;
    generation_++;
    for (int i = 0; i < kPoolThreads; i++) {
      threads_.emplace_back([this, generation = generation_] { Work(generation); });
    }
  }

  void Shutdown() override {
    std::lock_guard<std::mutex> control(controlMutex_);
    std::map<Key, Ref<WorkItemImpl>> dropped;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      running_ = false;
      dropped.swap(queue_);
    }
    wake_.notify_all();
    for (std::thread &thread : threads_) {
      // A function of the pool may shut it down; that thread ends after the function returns.
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else {
        thread.join();
      }
    }
    threads_.clear();
    for (auto &[key, item] : dropped) {
      item->Drop();
    }
  }

 private:
  // Due time first; the sequence number keeps items of the same time in the order given.
  using Key = std::pair<Clock::time_point, uint64_t>;

  /* A thread of an earlier start (one that shut the pool down from inside) ends at its next look.
   */
  void Work(uint64_t generation) {
    std::unique_lock<std::mutex> held(mutex_);
    while (running_ && generation_ == generation) {
      if (queue_.empty()) {
        wake_.wait(held);
        continue;
      }
      auto head = queue_.begin();
      // A copy: another worker may run and erase the head while this one waits.
      Clock::time_point due = head->first.first;
      if (due > Clock::now()) {
        wake_.wait_until(held, due);
        continue;
      }
      Ref<WorkItemImpl> item = std::move(head->second);
      queue_.erase(head);
      held.unlock();
      item->RunIfPending();
      item.Reset();
      held.lock();
    }
  }

  std::mutex controlMutex_;  // serialises Start and Shutdown
  std::mutex mutex_;         // guards running_, generation_, queue_ and nextSeq_
  std::condition_variable wake_;
  bool running_ = false;
  uint64_t generation_ = 0;  // counts starts
  std::map<Key, Ref<WorkItemImpl>> queue_;
  uint64_t nextSeq_ = 0;
  std::vector<std::thread> threads_;  // guarded by controlMutex_
};

class ProcessLockImpl : public ObjectImpl, public virtual System::Lockable {
 public:
  ProcessLockImpl() : lock_(MXUser_CreateRecLock("processLock", 0)) {}
  void Lock() override { MXUser_AcquireRecLock(lock_); }
  void Unlock() override { MXUser_ReleaseRecLock(lock_); }

 private:
  ~ProcessLockImpl() override { MXUser_DestroyRecLock(lock_); }

  MXUserRecLock *lock_;
};

class AppImpl : public ObjectImpl, public virtual App {
 public:
  AppImpl()
      : defaultLogger_(nullptr), pool_(new WorkerPoolImpl), processLock_(new ProcessLockImpl) {
    Logger::CreateLogger("Default", kLogInfo, defaultLogger_);
    pool_->Start();
  }

  void SetConfig(const std::string &key, const std::string &value) override {
    std::lock_guard<std::mutex> guard(mutex_);
    config_[key] = value;
  }

  std::string GetConfig(const std::string &key) override {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = config_.find(key);
    return found != config_.end() ? found->second : std::string();
  }

  Ref<Logger> GetDefaultLogger() override { return defaultLogger_; }

  void AddLogWriter(const Ref<LogWriter> &writer) override {
    std::lock_guard<std::mutex> guard(mutex_);
    writers_.push_back(writer);
  }

  void RemoveLogWriter(const Ref<LogWriter> &writer) override {
    std::lock_guard<std::mutex> guard(mutex_);
    std::erase(writers_, writer);
  }

  void SetLogWriter(const std::string &name, const Ref<LogWriter> &writer) override {
    Ref<LogWriter> replaced;  // released unlocked: its last reference may log
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = namedWriters_.find(name);
    if (found != namedWriters_.end()) {
      replaced = std::move(found->second);
      namedWriters_.erase(found);
    }
    if (writer) {
      namedWriters_.emplace(name, writer);
    }
  }

  Ref<WorkerPool> GetWorkerPool() override { return pool_; }
  Ref<System::Lockable> GetProcessLock() override { return processLock_; }

  bool Init(const Ref<Config> &config) {
    bool first = false;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (!initialized_) {
        initialized_ = true;
        first = true;
        // As on Windows, the runtime's sockets need the socket library started, once a process;
        // the system's own socket users (NFC sessions of the transports) rely on it as well.
        WSADATA data;
        WSAStartup(0x0202, &data);
        if (config) {
          for (const auto &[key, value] : config->GetSettings()) {
            config_[key] = value;
          }
        }
      }
    }
    pool_->Start();
    return first;
  }
  void StopPool() { pool_->Shutdown(); }

  void Dispatch(const std::string &loggerName, int32_t level, const std::string &text) {
    std::vector<Ref<LogWriter>> writers;
    bool toConsole;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      writers = writers_;
      for (const auto &[name, writer] : namedWriters_) {
        writers.push_back(writer);
      }
      auto found = config_.find("log/outputToConsole");
      toConsole = found != config_.end() && found->second == "true";
    }
    // Writers run unlocked: one may log, or add and remove writers.
    for (const Ref<LogWriter> &writer : writers) {
      writer->Write(loggerName, level, text);
    }
    if (writers.empty() && toConsole) {
      const char *end = !text.empty() && text.back() == '\n' ? "" : "\n";
      std::fprintf(stderr, "%s: %s%s", loggerName.c_str(), text.c_str(), end);
    }
  }

 private:
  std::mutex mutex_;  // guards initialized_, config_, writers_ and namedWriters_
  bool initialized_ = false;
  std::map<std::string, std::string> config_;
  std::vector<Ref<LogWriter>> writers_;
  std::map<std::string, Ref<LogWriter>> namedWriters_;
  Ref<Logger> defaultLogger_;
  const Ref<WorkerPoolImpl> pool_;
  const Ref<ProcessLockImpl> processLock_;
};

AppImpl &TheApp() {
  // Never destroyed: pool threads and loggers of other statics may outlive any exit order.
  static AppImpl *const app = Immortal(new AppImpl);
  return *app;
}

}  // namespace

void DispatchLog(const std::string &loggerName, int32_t level, const std::string &text) {
  TheApp().Dispatch(loggerName, level, text);
}

Ref<App> GetApp() {
  return Ref<App>(&TheApp());
}

bool InitApp(const Ref<Config> &config) {
  return TheApp().Init(config);
}

void ShutdownApp() {
  TheApp().StopPool();
}

}  // namespace Tandrel::Service
