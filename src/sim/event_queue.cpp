/*
 * Keeps pending actions in a heap with the earliest at the front; the run loops pop one at a time
 * and move the clock to its time.
 */
#include "sim/event_queue.hpp"

#include <algorithm>
#include <utility>

namespace mirl::sim {

void EventQueue::at(Time when, Action action) {
  heap_.push_back({std::max(when, now_), nextOrder_++, std::move(action)});
  std::push_heap(heap_.begin(), heap_.end(), Later{});
}

void EventQueue::runOne() {
  std::pop_heap(heap_.begin(), heap_.end(), Later{});
  // Off the heap before it runs, as the action may schedule more.
  Entry entry = std::move(heap_.back());
  heap_.pop_back();
  now_ = entry.when;
  ++processed_;
  entry.action();
}

void EventQueue::runUntil(Time end) {
  while (!heap_.empty() && heap_.front().when <= end) runOne();
  if (end > now_) now_ = end;
}

void EventQueue::runWhile(const std::function<bool()>& keepGoing, Time limit) {
  while (!heap_.empty() && heap_.front().when <= limit && keepGoing()) runOne();
}

}  // namespace mirl::sim
