#pragma once
// The welcome sender: sends the welcome texts that the sync loop queues for new
// friends and new group members, newest first, at most five a second.

namespace mirvo {

// Pops and sends one queued welcome text; false when none was waiting.
bool send_one_welcome();

// Starts the welcome sender thread; it runs until stop_requested(). False when
// the thread could not be started.
bool start_welcome_sender();

}  // namespace mirvo
