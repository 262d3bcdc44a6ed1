// AVX2 build of the code kernel (no FMA: the recurrence must not be fused).
#define GOERTZEL_LANES 4
#define GOERTZEL_FRAMES 4
#define GOERTZEL_NAME goertzel_codes_avx2
#include "acoustid/goertzel_kernel.inc"
