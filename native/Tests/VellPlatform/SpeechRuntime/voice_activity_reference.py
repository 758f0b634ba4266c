#!/usr/bin/env python3
"""Runs the generated detector network (GeneratedDetectorProgram.hpp) over a stream of chunks with
numpy, in float64, carrying the context and the LSTM state from chunk to chunk.

Reads {"network": ..., "chunks": [[4096 samples], ...]} from the first argument and writes a list
with one {"probability", "context", "hidden", "cell"} per chunk (the state after it) to the second.
"""
import json
import sys

import numpy as np

CONTEXT = 64


def sigmoid(a):
    return 1 / (1 + np.exp(-a))


def run(net, audio, h, c):
    k, s = net["kernel"], net["stride"]
    frames = (len(audio) - k) // s + 1
    w = np.array(net["filter_weight"]).reshape(net["filters"], k)
    windows = np.stack([audio[t * s:t * s + k] for t in range(frames)])  # [frames, kernel]
    filtered = windows @ w.T + np.array(net["filter_bias"])  # [frames, filters]
    mix = np.array(net["mix_weight"]).reshape(net["features"], net["filters"])
    features = np.log((filtered ** 2) @ mix.T + np.array(net["mix_bias"]) + net["epsilon"])
    hidden = net["hidden"]
    wi = np.array(net["input_weight"]).reshape(4 * hidden, net["features"])
    wh = np.array(net["hidden_weight"]).reshape(4 * hidden, hidden)
    b = np.array(net["gate_bias"])
    outputs = []
    for x in features:
        i, f, o, z = np.split(wi @ x + wh @ h + b, 4)
        c = sigmoid(f) * c + sigmoid(i) * np.tanh(z)
        h = sigmoid(o) * np.tanh(c)
        outputs.append(h)
    summary = np.mean(outputs, axis=0)
    logit = np.array(net["head_weight"]) @ summary + net["head_bias"][0]
    return sigmoid(logit), h, c


def main():
    with open(sys.argv[1]) as f:
        request = json.load(f)
    net = request["network"]
    context = np.zeros(CONTEXT)
    h = np.zeros(net["hidden"])
    c = np.zeros(net["hidden"])
    results = []
    for chunk in request["chunks"]:
        chunk = np.array(chunk, dtype=np.float32).astype(np.float64)
        probability, h, c = run(net, np.concatenate([context, chunk]), h, c)
        context = chunk[-CONTEXT:]
        results.append({"probability": float(probability), "context": context.tolist(),
                        "hidden": h.tolist(), "cell": c.tolist()})
    with open(sys.argv[2], "w") as f:
        json.dump(results, f)


if __name__ == "__main__":
    main()
