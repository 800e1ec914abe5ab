// The signals of one run: caught while the archive's file is open, passed
// on to the writer thread, and the run ended with the signal's own status.
#include "tool/run_signals.h"

#include <atomic>
#include <csignal>
#include <cstdio>

#ifndef _WIN32
#include <cerrno>

#include <pthread.h>
#include <unistd.h>
#else
#include "platform/winapi.h"
#endif

namespace {

// What a second signal (POSIX) calls before the process ends; null when
// nothing is to be removed.
std::atomic<void (*)()> remove_left_behind{nullptr};
// The first signal (POSIX) or console event (Windows, plus one) that came
// in; 0 for none. Atomic: a handler on any thread of the run sets it.
std::atomic<int> caught_signal{0};
// True from the point of no return (the archive goes in place) to the end
// of the run.
std::atomic<bool> committing{false};
// output_file_hold_signals_to_exit: the process's own run, not a caller's in-process one.
bool holding_to_exit = false;
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<void (*)()>::is_always_lock_free &&
                  std::atomic<int>::is_always_lock_free,
              "the signal handlers read these");

#ifndef _WIN32

// --- POSIX -------------------------------------------------------------------

constexpr int kCaughtSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kCaughtCount = sizeof kCaughtSignals / sizeof kCaughtSignals[0];
// Ignored for the run, so that the write fails instead of killing the
// process: a broken pipe on standard output (a message that cannot be
// written changes nothing) and a file-size limit (the archive's write fails
// as on a full disk, and the run cleans up after itself).
constexpr int kIgnoredSignals[] = {SIGPIPE, SIGXFSZ};
constexpr int kIgnoredCount = sizeof kIgnoredSignals / sizeof kIgnoredSignals[0];
struct sigaction previous_actions[kCaughtCount];
struct sigaction previous_ignored[kIgnoredCount];
bool handlers_installed = false;
// The thread that runs the run: a signal another thread of the run takes
// (one sent to a worker's thread alone, with tgkill) is passed on to it.
pthread_t writer_thread;
// Signals passed on to the writer and not yet taken by it: each one only
// wakes it, its waits cut short.
std::atomic<int> passed_on{0};

// Async-signal-safe: what a second signal does before the process ends.
void remove_now() {
    void (*remove)() = remove_left_behind.load();
    if (remove != nullptr) remove();
}

// Async-signal-safe: the signal's default action, unblocked, ends the
// process; should it not, the exit status says which signal it was.
[[noreturn]] void raise_with_default_action(int signal_number) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    (void)::sigaction(signal_number, &default_action, nullptr);
    sigset_t set;
    (void)::sigemptyset(&set);
    (void)::sigaddset(&set, signal_number);
    (void)::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    (void)::raise(signal_number);
    ::_exit(128 + signal_number);
}

extern "C" void on_signal(int signal_number) {
    const int saved_errno = errno;
    if (pthread_equal(pthread_self(), writer_thread) == 0) {
        // Taken by another thread: the run is marked here, before any
        // wait of this thread that the signal cut short comes back, and the
        // writer is woken.
        if (int none = 0; caught_signal.compare_exchange_strong(none, signal_number)) {
            passed_on.fetch_add(1);
            (void)pthread_kill(writer_thread, signal_number);
            errno = saved_errno;
            return;
        }
    } else {
        int waking = passed_on.load();
        while (waking > 0 && !passed_on.compare_exchange_weak(waking, waking - 1)) {}
        if (waking > 0) return;  // the wake-up of a signal another thread took
    }
    if (int none = 0; caught_signal.compare_exchange_strong(none, signal_number)) return;
    // Once the archive is going in place, no signal ends the process: its
    // exit status must say what the target holds.
    if (committing.load()) return;
    // A second signal: end now, as the signal's default action would.
    remove_now();
    errno = saved_errno;
    raise_with_default_action(signal_number);
}

void install_handlers() {
    caught_signal.store(0);
    writer_thread = pthread_self();
    passed_on.store(0);
    for (int i = 0; i < kCaughtCount; ++i) {
        struct sigaction action {};
        action.sa_handler = on_signal;
        (void)::sigemptyset(&action.sa_mask);
        // No SA_RESTART: a read that waits (a FIFO, a pipe) comes back, so
        // that the run reaches its next safe point.
        action.sa_flags = 0;
        (void)::sigaction(kCaughtSignals[i], nullptr, &previous_actions[i]);
        if (previous_actions[i].sa_handler == SIG_IGN) continue;  // ignored by whoever started us: stays so
        (void)::sigaction(kCaughtSignals[i], &action, nullptr);
    }
    for (int i = 0; i < kIgnoredCount; ++i) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        (void)::sigaction(kIgnoredSignals[i], &ignore, &previous_ignored[i]);
    }
    handlers_installed = true;
}

void restore_handlers() {
    if (!handlers_installed) return;
    for (int i = 0; i < kCaughtCount; ++i) (void)::sigaction(kCaughtSignals[i], &previous_actions[i], nullptr);
    for (int i = 0; i < kIgnoredCount; ++i) (void)::sigaction(kIgnoredSignals[i], &previous_ignored[i], nullptr);
    handlers_installed = false;
}

void hold_caught_signals() {
    sigset_t held;
    (void)::sigemptyset(&held);
    for (const int caught : kCaughtSignals) (void)::sigaddset(&held, caught);
    (void)::pthread_sigmask(SIG_BLOCK, &held, nullptr);
}

[[noreturn]] void end_by_signal(int signal_number) {
    // SIGPIPE is still ignored: a pipe that is gone cannot take the place
    // of the signal that ended the run.
    (void)std::fflush(stdout);
    raise_with_default_action(signal_number);
}

#else

// --- Windows: console events ------------------------------------------------

constexpr DWORD kInterruptedStatus = 0xC000013Au;  // STATUS_CONTROL_C_EXIT
std::atomic<bool> run_ended{false};
bool handler_held = false;  // output_file_hold_signals_to_exit's, once a kept run has ended

BOOL WINAPI on_console_event(DWORD event) {
    int none = 0;
    (void)caught_signal.compare_exchange_strong(none, static_cast<int>(event + 1));  // the first one counts
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;  // the run stops at its next safe point
    // Closing, logoff, shutdown: the process ends when this returns, so the
    // run is given the few seconds Windows allows to clean up and end itself.
    for (int i = 0; i < 40 && !run_ended.load(); ++i) Sleep(100);
    return TRUE;
}

void install_handlers() {
    caught_signal.store(0);
    run_ended.store(false);
    (void)SetConsoleCtrlHandler(on_console_event, TRUE);
}

void restore_handlers() {
    if (handler_held) return;
    (void)SetConsoleCtrlHandler(on_console_event, FALSE);
}

// The handler stays to the end of the process; a Ctrl-C it takes now ends
// nothing, and a closing event finds the run ended.
void hold_caught_signals() {
    run_ended.store(true);
    handler_held = true;
}

[[noreturn]] void end_by_signal(int) {
    (void)std::fflush(stdout);
    run_ended.store(true);
    ExitProcess(kInterruptedStatus);
}

#endif

}  // namespace

void run_signals_catch(void (*cleanup)()) {
    remove_left_behind.store(cleanup);
    install_handlers();
    committing.store(false);
}

void run_signals_commit() { committing.store(true); }

bool output_file_interrupted() { return caught_signal.load() != 0; }

#ifndef _WIN32
void output_file_caught_signals_out(sigset_t* set) {
    for (const int caught : kCaughtSignals) (void)::sigdelset(set, caught);
}
#endif

void output_file_hold_signals_to_exit() { holding_to_exit = true; }

void run_signals_end(bool kept) {
    const int signal_number = caught_signal.load();
    if (signal_number != 0 && !kept) end_by_signal(signal_number);
    // The last lines (a failure's) go out while a broken pipe is still ignored.
    (void)std::fflush(stdout);
    // A signal that came now would end the process with its own status
    // while the new archive is in place: the process's own run keeps the
    // caught signals off until it exits (they die with it, unanswered).
    if (kept && holding_to_exit) hold_caught_signals();
    restore_handlers();
    caught_signal.store(0);
    committing.store(false);
}
