#include "port/saved_settings.h"

#include <atomic>
#include <unistd.h>

namespace {

// A slot's descriptor, or what it is doing without one.
constexpr int slot_free = -1;
constexpr int slot_filling = -2;  // its settings are being written
constexpr int slot_put_back = -3; // taken by the quick exit

struct saved_slot {
    std::atomic<int> fd{slot_free};
    termios saved{};
};
static_assert(std::atomic<int>::is_always_lock_free);

saved_slot slots[max_saved_settings];
std::atomic<bool> quick_exit_begun{false};

// The process ends in the handler any moment now; a port thread must
// neither change a port nor close one the handler may be putting back.
[[noreturn]] void wait_for_the_end()
{
    for (;;)
        pause();
}

} // namespace

int keep_saved_settings(int fd, const termios& saved)
{
    for (int i = 0; i < max_saved_settings; ++i) {
        int expected = slot_free;
        if (!slots[i].fd.compare_exchange_strong(expected, slot_filling))
            continue;
        slots[i].saved = saved;
        slots[i].fd.store(fd);
        // Published before the flag is looked at: a quick exit that began
        // since either finds the slot or is seen here.
        if (quick_exit_begun.load())
            wait_for_the_end();
        return i;
    }
    if (quick_exit_begun.load())
        wait_for_the_end();
    return -1;
}

void saved_settings_changed(int fd, const termios& saved)
{
    // A handler that put the port back before this change could not undo
    // it: the change is undone here.
    if (!quick_exit_begun.load())
        return;
    tcsetattr(fd, TCSANOW, &saved);
    wait_for_the_end();
}

void forget_saved_settings(int slot)
{
    if (slot < 0)
        return;
    if (slots[slot].fd.exchange(slot_free) == slot_put_back)
        wait_for_the_end(); // the handler may be using the descriptor
}

void put_back_saved_settings()
{
    quick_exit_begun.store(true);
    for (saved_slot& slot : slots) {
        const int fd = slot.fd.exchange(slot_put_back);
        if (fd >= 0)
            tcsetattr(fd, TCSANOW, &slot.saved); // async-signal-safe
    }
}
