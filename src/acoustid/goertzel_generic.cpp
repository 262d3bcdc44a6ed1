// Baseline x86-64 (SSE2) build of the code kernel.
#define GOERTZEL_LANES 2
#define GOERTZEL_FRAMES 4
#define GOERTZEL_NAME goertzel_codes_generic
#include "acoustid/goertzel_kernel.inc"
