// AVX-512 build of the code kernel (no FMA: the recurrence must not be fused).
#define GOERTZEL_LANES 8
#define GOERTZEL_FRAMES 8
#define GOERTZEL_NAME goertzel_codes_avx512
#include "acoustid/goertzel_kernel.inc"
