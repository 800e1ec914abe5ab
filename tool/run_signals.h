// The signals of one run: caught while the archive's file is open, so that
// an interrupted run removes what it wrote and ends with the signal's own
// status. The output file (tool/output_file.h) starts and ends this span;
// everything else only asks output_file_interrupted() at its safe points.
//
// Ownership and threads: the state is this module's own, one run at a time
// in a process. run_signals_catch, run_signals_commit and run_signals_end
// are called from the thread that runs the run (the writer);
// output_file_interrupted and output_file_caught_signals_out from any
// thread. The handlers do nothing but async-signal-safe work. Results:
// output_file_interrupted's flag; run_signals_end does not return when a
// signal ends the run. Nothing here prints.
//
// Signals (POSIX: SIGINT, SIGTERM, SIGHUP; a signal ignored when the run
// began stays ignored) and console events (Windows: Ctrl-C, Ctrl-Break,
// closing the console, logoff, shutdown) are caught from output_file_open
// to output_file_end_run. The first only marks the run as interrupted: the
// caller stops at its next safe point, output_file_finish then removes the
// temporary file, and output_file_end_run flushes standard output and ends
// the process with the signal's own status (the signal is raised again
// with its default action; Windows: STATUS_CONTROL_C_EXIT). A second signal
// on POSIX ends the process at once, still removing the temporary file (and
// a target this run created), unless the archive is already going in
// place. A run killed outright (SIGKILL, power loss) never damages a
// target; it may leave the temporary file, and where there was no target,
// the empty one this run created.
//
// A caught signal that another thread of the run takes (the workers leave
// them unblocked: output_file_caught_signals_out) marks the run there and
// is passed on to the thread that called output_file_open, so that a wait
// of that thread (a FIFO) is cut short as if the signal had come to it.
//
// For the same span SIGPIPE and SIGXFSZ are ignored (POSIX): a write to a
// broken pipe or past the file-size limit fails instead of ending the
// process. A message that cannot be written changes nothing; a write of
// the archive that fails is a failure like a full disk's.
#pragma once

#ifndef _WIN32
#include <csignal>
#endif

// Catches the run's signals (output_file_open). `cleanup` (may be null),
// called by the handler of a second signal (POSIX) just before the process
// ends, removes what the run left behind; it must be async-signal-safe.
void run_signals_catch(void (*cleanup)());

// The point of no return (output_file_finish): the archive goes in place,
// and no signal from now to the end of the run ends the process.
void run_signals_commit();

// The end of the span (output_file_end_run): with a signal come and the
// archive not `kept`, flushes standard output and ends the process with
// that signal's status; it does not return. Otherwise flushes standard
// output, puts the signal handling back as it was before the catch (but
// see output_file_hold_signals_to_exit) and returns.
void run_signals_end(bool kept);

// True once a signal (or console event) has come in since output_file_open.
[[nodiscard]] bool output_file_interrupted();

#ifndef _WIN32
// Takes the signals a run catches out of `set`, for the mask of a thread
// of the run: one of them that the thread takes is passed on to the
// thread that runs the run. Any thread.
void output_file_caught_signals_out(sigset_t* set);
#endif

// For the program's own process, before its one run (tool/main.cpp): see
// output_file_end_run. A caller that runs the tool in-process leaves it
// off and gets its signal handling back whole.
void output_file_hold_signals_to_exit();
