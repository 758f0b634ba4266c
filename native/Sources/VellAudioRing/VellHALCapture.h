#pragma once

/* Direct capture of one input device (a sound-server source) into a ring of 384,000 floats, the
 * device's channels mixed to mono. The capture records a fingerprint of the device at creation
 * (its name, sample rate, channel count and layout) and checks it again on request, so a device
 * that died, moved or changed shape is noticed instead of delivering wrong audio.
 *
 * Statuses are 0 for success, the library's own codes below, or a sound-server error number
 * passed through unchanged. Once stopping or destroying fails, that status is returned by every
 * later call. Create, validate, check, start, stop and destroy run on one controlling thread; pop
 * and overflowed on the consumer; mark_dirty on any thread. */

#include "VellAudioRing/VellAudioRing.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VellCapture VellCapture;

/* Four-character codes as big-endian 32-bit numbers. */
enum {
    VELL_CAPTURE_NOT_ALIVE = 0x21646576,   /* '!dev': the device is gone or its stream ended */
    VELL_CAPTURE_UNSUPPORTED = 0x756E6F70, /* 'unop': rate or channel count outside what is supported */
    VELL_CAPTURE_CHANGED = 0x21737472,     /* '!str': the device changed, or the capture was marked dirty */
    VELL_CAPTURE_NO_MEMORY = 0x77686174,   /* 'what': memory could not be allocated */
    VELL_CAPTURE_RUNNING = 0x6E6F7065      /* 'nope': start while running */
};

#define VELL_CAPTURE_RING_CAPACITY 384000u

/* `device` is an input-device identifier of the device list (source index + 1). The capture is
 * stored in *out only on success; it is created stopped. */
int32_t vell_capture_create(uint32_t device, VellCapture** out);
int32_t vell_capture_validate(VellCapture* capture);
/* The part of validate that asks the sound server nothing: the status of a failed stop or
 * destroy, then '!str' once the capture was marked dirty (also when the server ended or moved its
 * stream, or suspended it while running). 0 does not say the source is unchanged: only validate
 * asks that. Takes no lock and makes no system call. */
int32_t vell_capture_check(VellCapture* capture);
int32_t vell_capture_start(VellCapture* capture);
int32_t vell_capture_stop(VellCapture* capture);
/* Frees the capture only on success. */
int32_t vell_capture_destroy(VellCapture* capture);

uint64_t vell_capture_pop(VellCapture* capture, float* destination, uint64_t maximum);
int vell_capture_overflowed(VellCapture* capture);
double vell_capture_sample_rate(VellCapture* capture);
uint32_t vell_capture_channels(VellCapture* capture);
/* One stream per device here: 1, and stream 0 is the device identifier. */
uint32_t vell_capture_stream_count(VellCapture* capture);
uint32_t vell_capture_stream(VellCapture* capture, uint32_t index);
/* Makes every later validate and start fail with '!str'; nothing clears it. */
void vell_capture_mark_dirty(VellCapture* capture);

/* Called on the sound server's thread after a delivery put audio into the ring, once for all the
 * blocks that arrived together, so the consumer can sleep until there is something to pop. It
 * must be quick and must not call back into the capture. NULL removes it; once set returns, the
 * previous callback is not running and will not be called. From the controlling thread. */
typedef void (*VellCaptureArrival)(void* context);
void vell_capture_set_arrival(VellCapture* capture, VellCaptureArrival arrival, void* context);

#ifdef __cplusplus
}
#endif
