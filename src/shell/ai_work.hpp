#pragma once
/// The AI work slot: at most one long AI job (receipt reading, assistant answers, readiness
/// checks) per application, so a second job fails fast instead of occupying a request thread
/// for the whole provider time-out.

#include <atomic>
#include <functional>

namespace quorvanta::shell {

class AIWorkLease;

/// The slot itself. The application owns one; it is free or held.
class AIWorkSlot {
public:
    AIWorkSlot() = default;
    AIWorkSlot(const AIWorkSlot&) = delete;
    AIWorkSlot& operator=(const AIWorkSlot&) = delete;

private:
    friend class AIWorkLease;
    friend AIWorkLease reserve_ai_work(AIWorkSlot& slot);
    std::atomic<bool> held_{false};
};

/// A held slot. Move-only; the slot is freed when the last owner goes out of scope, from
/// whichever thread that happens on.
class AIWorkLease {
public:
    AIWorkLease(AIWorkLease&& other) noexcept : slot_(other.slot_) { other.slot_ = nullptr; }
    AIWorkLease& operator=(AIWorkLease&& other) noexcept;
    AIWorkLease(const AIWorkLease&) = delete;
    AIWorkLease& operator=(const AIWorkLease&) = delete;
    ~AIWorkLease() { release(); }

private:
    friend AIWorkLease reserve_ai_work(AIWorkSlot& slot);
    explicit AIWorkLease(AIWorkSlot& slot) noexcept : slot_(&slot) {}
    void release() noexcept;

    AIWorkSlot* slot_;
};

/*
** Takes `slot` without waiting. Throws AIWorkBusy "Another AI analysis is already running. Let it
** finish, then try again." when it is held.
*/
[[nodiscard]] AIWorkLease reserve_ai_work(AIWorkSlot& slot);

/*
** Runs `work` inside the slot: at once when the caller already holds it, else while holding
** `slot` when it is free. Skips the work when another job holds the slot or there is none.
** Returns whether the work ran.
*/
bool run_in_free_ai_slot(AIWorkSlot* slot, bool already_reserved,
                         const std::function<void()>& work);

}  // namespace quorvanta::shell
