#include "app/window/app_context.h"

#include <pthread.h>

#include <cstring>

#include "app/window/app_icons.h"

namespace tovara {
namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;

struct Job {
  const AssetTable* assets;
  AppContext context;
};

void* context_thread_main(void* data) {
  auto* job = static_cast<Job*>(data);
  job->context = generate_context(*job->assets);
  return nullptr;
}

}  // namespace

AppContext generate_context(const AssetTable& assets) {
  AppContext c;
  c.assets = &assets;
  c.window_icon = window_icon_rgba();
  return c;
}

Result<AppContext> context_on_own_thread(const AssetTable& assets) {
  Job job{&assets, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &context_thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return Error(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  return job.context;
}

}  // namespace tovara
