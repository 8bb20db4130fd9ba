#pragma once
// QR-code login: fetch the code, long-poll until the phone confirms, pick the
// API host, and on the login thread fetch the session credentials before the
// session is initialised. The login windows sit on top of these operations:
// start_qr_login when the window opens, watch_step from its 1,500 ms timer.
#include <functional>
#include <string>
#include <string_view>

#include "wechat/tables.h"

namespace mirvo::wechat {

// Home page, jslogin, analytics cookies and ping, the QR picture; then the poll
// thread starts. False (no poll thread) when no uuid or no picture came back.
bool start_qr_login();

// The PNG bytes of the current QR code (at most 64,000).
std::string qr_image();
// The current QR code and where its login stands, copied under one lock.
struct QrStatus {
  std::string png;        // empty: none fetched yet
  int serial = 0;         // counts the codes fetched
  std::string poll_code;  // as poll_code()
  bool expired = false;   // as qr_expired()
  bool login_started = false;
};
QrStatus qr_status();
// 1 while a new picture waits to be drawn, 2 once drawn (mark_qr_drawn).
int qr_ready();
void mark_qr_drawn();
// Set when polling gave up after ten time-outs: the window shows the expiry text.
bool qr_expired();
// The last poll code ("201", "200", "408", or "0" once polling gave up).
std::string poll_code();
// Set when the login thread ended without a session (no credentials, or it
// could not start): the user was told, and the front end can hand back to the
// QR code at once. Cleared by a new QR fetch and by the next login start.
bool login_failed();

enum class WatchResult {
  kWaiting,       // nothing yet: keep the timer
  kExpired,       // polling gave up: stop the timer, show the expiry text
  kNoHost,        // confirmed, but no known API host in the answer ("login error")
  kLoginStarted,  // the login thread runs: stop the timer, show the progress
};
// One tick of the login window's timer.
WatchResult watch_step();

struct StoredSession;
// Starts the login thread on a stored session instead of a QR login: its
// webwxinit, then contact loading and the sync loop as after a scan. A
// refused session ends the thread with login_failed(). False when the thread
// could not start.
bool start_stored_login(const StoredSession& s);

// What a front end does when it gives up a stored login (refused, or silent
// past its deadline): that login's thread and sync loop end at their next
// step without acting on what they read. Only the service's refusal deletes
// the stored file (the login thread does that as it reads it); a session left
// unanswered is tried again at the next start. True when the file is kept.
bool abandon_stored_login();
// The same for a QR login that a front end reports as timed out: its thread
// and sync loop end at their next step, so a login that finishes late does not
// come up behind the failure (and beside the next scan's login).
void abandon_login();

// Every login start (QR or stored) and every abandon begins a new session
// generation. A login thread, and the sync loop it starts, belong to the
// generation they began in; false on such a thread once it is no longer the
// current one. Threads that no login started always count as current.
bool session_current();
// Runs `act` only while the calling thread's login is current; an abandon
// waits for it, so an abandoned loop cannot write the stored file afterwards.
bool while_session_current(const std::function<void()>& act);
// start_thread for a thread of the caller's login (the sync thread).
bool start_session_thread(const char* name, std::function<void()> body);

// The login thread's word that loading is done (just before LoginStage 10). A QR login is
// logged in now; a stored one only once its first poll was accepted too.
void announce_logged_in();
// The sync loop's word on a poll cycle (accepted) or on the session's end
// (refused): only the first word after a login starts counts. False when the
// end is not to be told: a stored session that never resumed was not logged
// in for anyone, or the loop's login was abandoned.
bool note_first_poll(bool accepted);

// True once the current login told LoggedIn: its session can send. False
// before, and again from the start of a new login.
bool session_up();
// Waits for session_up(); false when the process stops first.
bool wait_session_up();

enum class StoredLogin {
  kRunning,  // still loading, or the first poll is not answered yet
  kResumed,  // loaded up to LoginStage 10 and the first poll was accepted
  kRefused,  // the service refused it and the login thread has ended
};
// Where a login on a stored session stands; the caller keeps the deadline.
// A refusal counts only once the login thread ended (LoginStage 10 or
// login_failed), so a new login does not race it for the tables.
StoredLogin stored_login_state();

// The login thread's first step: the credentials from the redirect address.
// False (with the user's notice) when they could not be read.
bool fetch_credentials();
// The whole login thread: credentials, then session initialisation.
void run_login();

// Appends the two analytics cookie lines to the jar unless its first 20,000
// bytes already name "pgv_pvi".
void add_analytics_cookies(const std::string& pvi, const std::string& si);

// The analytics ping after webwxinit (uses the identifiers of the QR fetch).
void second_analytics_ping();

// Answer markers, exposed for the decoder tests.
// The uuid: the text between the first two double quotes.
bool parse_jslogin_uuid(const std::string& answer, std::string& uuid);
// The credentials XML: 0 when read, 1 without "<skey>", 2 without "</skey>".
int parse_credentials(std::string_view xml, SessionCredentials& c);
// The text between "window.code=" and the next ";".
bool parse_poll_code(const std::string& answer, std::string& code);

}  // namespace mirvo::wechat
