/*
 * Lets one AI job run at a time by means of an atomic flag in the slot: reserving sets it, and the
 * lease's destructor clears it. run_in_free_ai_slot turns a failed reservation into a false
 * result.
 */
#include "shell/ai_work.hpp"

#include "core/errors.hpp"

namespace quorvanta::shell {

AIWorkLease& AIWorkLease::operator=(AIWorkLease&& other) noexcept {
    if (this != &other) {
        // Frees the slot this lease already holds; overwriting slot_ without this would leave that
        // slot held for good.
        release();
        slot_ = other.slot_;
        other.slot_ = nullptr;
    }
    return *this;
}

void AIWorkLease::release() noexcept {
    if (slot_ == nullptr) return;
    slot_->held_.store(false, std::memory_order_release);
    slot_ = nullptr;
}

AIWorkLease reserve_ai_work(AIWorkSlot& slot) {
    // Test and set are one atomic step, so of two threads racing for a free slot exactly one sees
    // false.
    if (slot.held_.exchange(true, std::memory_order_acquire)) {
        throw AIWorkBusy("Another AI analysis is already running. Let it finish, then try again.");
    }
    return AIWorkLease(slot);
}

bool run_in_free_ai_slot(AIWorkSlot* slot, bool already_reserved,
                         const std::function<void()>& work) {
    if (already_reserved) {
        work();
        return true;
    }
    if (slot == nullptr) return false;
    try {
        const AIWorkLease lease = reserve_ai_work(*slot);
        work();
        return true;
    } catch (const AIWorkBusy&) {
        return false;  // another AI job holds the slot
    }
}

}  // namespace quorvanta::shell
