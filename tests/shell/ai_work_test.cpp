/*
 * Checks that an AIWorkSlot admits one job at a time. reserve_ai_work returns a lease that holds
 * the slot until it is destroyed, and slot_is_busy probes the slot by trying to reserve it.
 */
#include "shell/ai_work.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/errors.hpp"

using namespace quorvanta;
using namespace quorvanta::shell;

namespace {

bool slot_is_busy(AIWorkSlot& slot) {
    try {
        (void)reserve_ai_work(slot);
        // The probe's own lease is a discarded temporary, so a free slot is free again here.
        return false;
    } catch (const AIWorkBusy& e) {
        EXPECT_STREQ(e.what(),
                     "Another AI analysis is already running. Let it finish, then try again.");
        return true;
    }
}

}  // namespace

TEST(AIWork, ASecondJobFailsAtOnceAndAThirdSucceedsAfterTheFirstEnds) {
    AIWorkSlot slot;
    {
        auto first = reserve_ai_work(slot);
        EXPECT_TRUE(slot_is_busy(slot));
    }
    EXPECT_FALSE(slot_is_busy(slot));
}

TEST(AIWork, AMovedLeaseKeepsTheSlotUntilItEndsOnAnotherThread) {
    AIWorkSlot slot;
    auto lease = reserve_ai_work(slot);
    AIWorkLease moved = std::move(lease);
    EXPECT_TRUE(slot_is_busy(slot));
    // The lease ends with mine inside the thread, and join waits for that before the slot is
    // probed.
    std::thread([held = std::move(moved)]() mutable { AIWorkLease mine = std::move(held); }).join();
    EXPECT_FALSE(slot_is_busy(slot));
}

TEST(AIWork, EachApplicationHasItsOwnSlot) {
    AIWorkSlot one;
    AIWorkSlot other;
    auto lease = reserve_ai_work(one);
    EXPECT_FALSE(slot_is_busy(other));
    EXPECT_TRUE(slot_is_busy(one));
}
