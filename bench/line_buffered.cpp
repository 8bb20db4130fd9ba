// Linked into every benchmark: standard output goes out line by line, so each
// figure shows as it is measured also through a pipe (bench.sh's tee).
#include <cstdio>

namespace {
const int kLineBuffered = std::setvbuf(stdout, nullptr, _IOLBF, 0);
}  // namespace
