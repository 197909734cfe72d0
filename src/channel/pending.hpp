// Pending hand-offs and grants: the channel's record of what is on its way to a waiter, until that waiter says
// what became of it. Part of ChannelCore (channel/core.hpp declares the class, its fields and invariants).
//
// An item handed to an async getter, and a slot granted to an async putter, stay recorded in pending_ (keyed by
// the waiter's future) until the waiter settles them: taken (the getter keeps the item, the putter fills the
// slot with claim_put) or given back (the item returns to its place in the queue or goes to the next getter;
// the slot passes to the next putter or is freed). So a wake that never reaches its waiter, or reaches it
// twice, loses and duplicates nothing, and "closed and drained" is reported only once no item is on its way.
// A record keeps its waiter's loop too: one whose loop has closed will never be settled by its waiter (the loop
// runs neither the wake it accepted nor the task), and the binding settles it as undelivered (waiters_in_flight).
//
// The records, oldest first: a hand-off's carries the item and its seq (its place among items, see the
// invariants: an item given back returns ahead of the later ones); a settled record stays as a kDone hole
// until it reaches the front, so that the indices of the others do not move. handed_ counts the hand-offs
// among them; returned_ the seqs of the given-back items at the queue's front.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "channel/core.hpp"

namespace qm {

template <class Item, class Handle, class Share, class L>
template <class IsFut>
auto ChannelCore<Item, Handle, Share, L>::settle(const IsFut& is_fut, Settle how, Effects& fx) -> Settled {
  Guard lock(mutex_);
  Settled out;
  std::size_t i = find_pending(is_fut, std::nullopt);
  if (i == kNone) {
    if (how == Settle::kGiveBack) {
      out.withdrawn = take_waiter(getters_, is_fut);
      if (!out.withdrawn) {
        out.withdrawn = take_waiter(putters_, is_fut);
        if (out.withdrawn) wake_if_due(fx);  // a sender may have waited behind it
      }
      out.found = out.withdrawn.has_value();
    }
    return out;
  }
  out.found = true;
  if (how != Settle::kTaken) {
    give_back(i, out, fx);
    return out;
  }
  Pending& p = pending_[i];
  out.fut = std::move(p.fut);
  out.loop = std::move(p.loop);
  if (p.kind == PendingKind::kHandOff) {
    out.item = std::move(p.item);
    --handed_;
    retire(i);
    if (drained()) {  // the last item on its way was taken: waiting receivers are told
      fail_getters(fx);
      wake_if_due(fx);
    }
  } else {
    retire(i);  // the slot stays reserved until claim_put
  }
  return out;
}

template <class Item, class Handle, class Share, class L>
void ChannelCore<Item, Handle, Share, L>::give_back(std::size_t i, Settled& out, Effects& fx) {
  Pending& p = pending_[i];
  if (p.kind == PendingKind::kGrant) {
    if (!putters_.empty()) {  // the slot passes on, in the record's place
      fx.wakes.reserve(fx.wakes.size() + 1);
      Waiter next = putters_.pop_front();
      out.fut = std::exchange(p.fut, share_(next.fut));
      out.loop = std::exchange(p.loop, share_(next.loop_obj));
      fx.wakes.push_back(Wake{WakeKind::kGrant, std::move(next), Item{}});
    } else {
      out.fut = std::move(p.fut);
      out.loop = std::move(p.loop);
      if (reserved_ > 0) --reserved_;
      retire(i);
      wake_if_due(fx);
    }
    return;
  }
  if (!getters_.empty()) {  // the item goes to the next getter, keeping its place among items
    fx.wakes.reserve(fx.wakes.size() + 1);
    Waiter next = getters_.pop_front();
    out.fut = std::exchange(p.fut, share_(next.fut));
    out.loop = std::exchange(p.loop, share_(next.loop_obj));
    fx.wakes.push_back(Wake{WakeKind::kItem, std::move(next), share_(p.item)});
    return;
  }
  requeue(p.item, p.seq, fx);  // back into the queue in its place
  out.fut = std::move(p.fut);
  out.loop = std::move(p.loop);
  --handed_;
  retire(i);
  wake_if_due(fx);
}

template <class Item, class Handle, class Share, class L>
void ChannelCore<Item, Handle, Share, L>::retire(std::size_t i) {
  pending_[i].kind = PendingKind::kDone;
  while (!pending_.empty() && pending_.front().kind == PendingKind::kDone) pending_.pop_front();
}

template <class Item, class Handle, class Share, class L>
template <class IsFut>
std::size_t ChannelCore<Item, Handle, Share, L>::find_pending(const IsFut& is_fut,
                                                              std::optional<PendingKind> kind) const {
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    const Pending& p = pending_[i];
    if (p.kind == PendingKind::kDone || (kind && p.kind != *kind)) continue;
    if (is_fut(p.fut)) return i;
  }
  return kNone;
}

}  // namespace qm
