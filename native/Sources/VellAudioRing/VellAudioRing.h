#pragma once

/* A single-producer, single-consumer ring of 32-bit floats that mixes each pushed frame down to
 * one sample. A push is all or nothing: one that does not fit is refused whole and leaves the
 * overflow flag set until the ring is cleared. The push functions and pop allocate nothing, take
 * no lock and make no system call, so the producer may be a real-time audio thread.
 *
 * One thread pushes, one pops; create, destroy and clear run only while no push can happen. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VellRing VellRing;

/* One buffer of a capture callback: `channels` floats per frame, interleaved, `byteSize` bytes. */
typedef struct VellAudioBuffer {
    uint32_t channels;
    uint32_t byteSize;
    const float* data;
} VellAudioBuffer;

#define VELL_AUDIO_BUFFERS_MAX 32

/* The buffers of one callback, in channel order. */
typedef struct VellAudioBufferList {
    uint32_t count;
    VellAudioBuffer buffers[VELL_AUDIO_BUFFERS_MAX];
} VellAudioBufferList;

/* A zero-filled ring of `capacity` floats, or NULL when it cannot be allocated (or capacity is 0). */
VellRing* vell_ring_create(uint64_t capacity);
/* NULL is allowed. */
void vell_ring_destroy(VellRing* ring);

/* `channelCount` separate channel arrays of `frames` samples each. 1 pushed, 0 refused. */
int vell_ring_push(VellRing* ring, const float* const* channels, uint32_t channelCount, uint64_t frames);
/* 1 to 32 buffers whose channels add up to 1 to 32, each holding at least `frames` frames.
 * 1 pushed, 0 refused. Zero frames pass the checks and change nothing. */
int vell_ring_push_buffers(VellRing* ring, const VellAudioBufferList* list, uint64_t frames);

/* Copies up to `maximum` floats in order; returns how many. */
uint64_t vell_ring_pop(VellRing* ring, float* destination, uint64_t maximum);
int vell_ring_overflowed(const VellRing* ring);
/* Zeroes the storage, both counters and the overflow flag. */
void vell_ring_clear(VellRing* ring);

#ifdef __cplusplus
}
#endif
