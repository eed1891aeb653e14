/*
 * Holds the runtime worker pool's enter for a scope, left on every path. The pair excludes no
 * other thread and may nest: it serialises nothing, it only marks work done for the pool.
 */
#pragma once

#include "tandrel/tandrel.h"

namespace rpcOskan {

class PoolEnter {
 public:
  PoolEnter() : pool_(Tandrel::Service::GetApp()->GetWorkerPool()) { pool_->Enter(); }
  ~PoolEnter() { pool_->Leave(); }
  PoolEnter(const PoolEnter &) = delete;
  PoolEnter &operator=(const PoolEnter &) = delete;

 private:
  const Tandrel::Ref<Tandrel::Service::WorkerPool> pool_;
};

}  // namespace rpcOskan
