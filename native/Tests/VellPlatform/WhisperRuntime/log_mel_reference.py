#!/usr/bin/env python3
"""Whisper's log-mel features of a known signal, computed with numpy.

Writes to the first argument a JSON object: "signal" (2 s of two tones at 16 kHz, the rest of the
30 s window is silence), "filters" (the 80 x 201 Slaney mel filterbank over 0...8 kHz, row-major)
and "expected" (the 80 x 3000 normalised log-mel features, row-major): a 400-point periodic Hann
window, hop 160, reflect padding of 200, power spectrum, the last frame dropped, log10 clamped at
1e-10 and at 8 below its maximum, then (x + 4) / 4.
"""
import json
import sys

import numpy as np

RATE, N_FFT, HOP, MELS, SAMPLES = 16000, 400, 160, 80, 480000


def hz_to_mel(f):
    f = np.asarray(f, dtype=np.float64)
    mel = 3.0 * f / 200.0
    log_region = f >= 1000.0
    return np.where(log_region, 15.0 + np.log(np.maximum(f, 1e-10) / 1000.0) / (np.log(6.4) / 27.0), mel)


def mel_to_hz(m):
    m = np.asarray(m, dtype=np.float64)
    f = 200.0 * m / 3.0
    log_region = m >= 15.0
    return np.where(log_region, 1000.0 * np.exp((np.log(6.4) / 27.0) * (m - 15.0)), f)


def filterbank():
    bins = np.linspace(0, RATE / 2, N_FFT // 2 + 1)
    points = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(RATE / 2), MELS + 2))
    widths = np.diff(points)
    ramps = points[:, None] - bins[None, :]
    weights = np.zeros((MELS, bins.size))
    for m in range(MELS):
        lower = -ramps[m] / widths[m]
        upper = ramps[m + 2] / widths[m + 1]
        weights[m] = np.maximum(0, np.minimum(lower, upper))
    weights *= (2.0 / (points[2:MELS + 2] - points[:MELS]))[:, None]
    return weights


def log_mel(signal, filters):
    audio = np.zeros(SAMPLES)
    audio[: signal.size] = signal
    padded = np.pad(audio, N_FFT // 2, mode="reflect")
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(N_FFT) / N_FFT)
    frames = 1 + (padded.size - N_FFT) // HOP
    index = np.arange(N_FFT)[None, :] + HOP * np.arange(frames)[:, None]
    spectrum = np.fft.rfft(padded[index] * window, axis=1)
    power = (np.abs(spectrum) ** 2).T[:, :-1]
    mel = filters @ power
    logs = np.log10(np.maximum(mel, 1e-10))
    logs = np.maximum(logs, logs.max() - 8.0)
    return (logs + 4.0) / 4.0


def main():
    t = np.arange(2 * RATE) / RATE
    signal = 0.4 * np.sin(2 * np.pi * 440 * t) + 0.2 * np.sin(2 * np.pi * 1750 * t)
    signal = signal.astype(np.float32).astype(np.float64)
    filters = filterbank()
    expected = log_mel(signal, filters)
    with open(sys.argv[1], "w") as out:
        json.dump({"signal": signal.tolist(), "filters": filters.ravel().tolist(),
                   "expected": expected.ravel().tolist()}, out)


if __name__ == "__main__":
    main()
