#include "ombrix/service/processes/process_table.h"

#include "ombrix/service/spawning/reaper.h"

namespace ombrix::service::processes {

std::string TextOf(const DestroyRequest& request) {
  switch (request.kind) {
    case DestroyRequest::Kind::kInterrupt: return "Interrupt";
    case DestroyRequest::Kind::kKill: return "Kill";
    case DestroyRequest::Kind::kSignal: {
      const char* name = spawning::SignalName(request.signal);
      return std::string("Signal(") + (name ? name : std::to_string(request.signal)) + ")";
    }
  }
  return "";
}

std::string DebugTextOf(const ChildProcess& record) {
  return "ChildProcess { pid: OmbrixPid(" + std::to_string(record.pid) + "), started_at: SystemTime { tv_sec: " +
         std::to_string(record.started_at.tv_sec) + ", tv_nsec: " + std::to_string(record.started_at.tv_nsec) +
         " }, command: " + spawning::TextOf(record.command) + " }";
}

std::shared_ptr<ChildProcess> ProcessTable::Insert(std::shared_ptr<ChildProcess> record) {
  auto& shard = ShardOf(record->pid);
  std::lock_guard lock(shard.mutex);
  auto& slot = shard.records[record->pid];
  std::swap(slot, record);
  return record;
}

std::shared_ptr<ChildProcess> ProcessTable::Find(OmbrixPid pid) const {
  auto& shard = ShardOf(pid);
  std::lock_guard lock(shard.mutex);
  auto it = shard.records.find(pid);
  return it == shard.records.end() ? nullptr : it->second;
}

void ProcessTable::Remove(OmbrixPid pid, std::uint64_t serial) {
  std::shared_ptr<ChildProcess> removed;  // released outside the lock
  auto& shard = ShardOf(pid);
  std::lock_guard lock(shard.mutex);
  auto it = shard.records.find(pid);
  if (it == shard.records.end() || it->second->serial != serial) return;
  removed = std::move(it->second);
  shard.records.erase(it);
}

}  // namespace ombrix::service::processes
