#include "core/threads.h"

#include <pthread.h>
#include <signal.h>

#include <memory>
#include <string>

#include "core/app_state.h"

namespace mirvo {

namespace {
struct Start {
  std::function<void()> body;
  AppState* owner;
  std::string name;
};

void* run(void* arg) {
  std::unique_ptr<Start> s(static_cast<Start*>(arg));
  pthread_setname_np(pthread_self(), s->name.c_str());
  s->body();
  s->owner->thread_ended();
  return nullptr;
}
}  // namespace

bool start_thread(const char* name, std::function<void()> body, std::size_t stack_bytes) {
  // The kernel keeps 15 bytes of a thread's name.
  auto* s = new Start{std::move(body), &app(), std::string(name).substr(0, 15)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stack_bytes) pthread_attr_setstacksize(&attr, stack_bytes);
  s->owner->thread_started();
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, run, s);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    s->owner->thread_ended();
    delete s;
    return false;
  }
  return true;
}

bool stop_requested() { return app().stopping.load(); }

bool ignored_at_start(int sig) {
  struct sigaction was {};
  return ::sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN;
}

}  // namespace mirvo
