#!/usr/bin/env python3
"""Computes the expected result of each operation case with numpy.

Reads a JSON list of cases ({"expr", "inputs": {name: {"dtype", "shape", "data"}}}) from the first
argument and writes a JSON list of results (each a list of {"dtype", "shape", "data"}) to the
second. Integer results are given as int32, as the runtime holds them.
"""
import json
import math
import sys

import numpy as np

NAMES = {"float32": "fp32", "float16": "fp16", "int32": "int32", "bool": "bool"}


def erf(a):
    return np.vectorize(math.erf, otypes=[np.float64])(a.astype(np.float64)).astype(a.dtype)


def gelu_exact(a):
    return (0.5 * a * (1.0 + erf(a / np.float32(math.sqrt(2.0))))).astype(a.dtype)


def gelu_tanh(a):
    c = np.float32(math.sqrt(2.0 / math.pi))
    return (0.5 * a * (1.0 + np.tanh(c * (a + np.float32(0.044715) * a * a * a)))).astype(a.dtype)


def gelu_sigmoid(a):
    return (a / (1.0 + np.exp(np.float32(-1.702) * a))).astype(a.dtype)


def sigmoid(a):
    return (1.0 / (1.0 + np.exp(-a))).astype(a.dtype)


def softmax(a, axis):
    e = np.exp(a - np.max(a, axis=axis, keepdims=True))
    return (e / np.sum(e, axis=axis, keepdims=True)).astype(a.dtype)


def band_part(a, lower, upper):
    rows, cols = a.shape[-2], a.shape[-1]
    i = np.arange(rows).reshape(rows, 1)
    j = np.arange(cols).reshape(1, cols)
    keep = ((lower < 0) | (i - j <= lower)) & ((upper < 0) | (j - i <= upper))
    return np.where(keep, a, np.zeros_like(a))


def cumsum(a, axis, exclusive=False, reverse=False):
    x = np.flip(a, axis) if reverse else a
    s = np.cumsum(x, axis=axis, dtype=a.dtype)
    if exclusive:
        s = s - x
    return np.flip(s, axis) if reverse else s


def conv(x, w, b, strides, pads, dilations, groups):
    """Reference convolution in float64; pads are (before, after) per spatial axis."""
    one_d = x.ndim == 3
    dtype = x.dtype
    x = x.astype(np.float64)
    w = w.astype(np.float64)
    if one_d:
        x, w = x[:, :, None, :], w[:, :, None, :]
        strides, dilations, pads = [1] + list(strides), [1] + list(dilations), [(0, 0)] + list(pads)
    xp = np.pad(x, ((0, 0), (0, 0), tuple(pads[0]), tuple(pads[1])))
    n, c, h, wd = xp.shape
    o, cg, kh, kw = w.shape
    oh = (h - dilations[0] * (kh - 1) - 1) // strides[0] + 1
    ow = (wd - dilations[1] * (kw - 1) - 1) // strides[1] + 1
    og = o // groups
    out = np.zeros((n, o, oh, ow))
    for g in range(groups):
        for ky in range(kh):
            for kx in range(kw):
                y0, x0 = ky * dilations[0], kx * dilations[1]
                patch = xp[:, g * cg:(g + 1) * cg, y0:y0 + strides[0] * (oh - 1) + 1:strides[0],
                           x0:x0 + strides[1] * (ow - 1) + 1:strides[1]]
                out[:, g * og:(g + 1) * og] += np.einsum("nchw,oc->nohw", patch, w[g * og:(g + 1) * og, :, ky, kx])
    if b is not None:
        out += b.astype(np.float64).reshape(1, o, 1, 1)
    if one_d:
        out = out[:, :, 0, :]
    return out.astype(dtype)


def attention(q, k, v, mask=None):
    """Reference attention in float64; a query row with every key masked out gives zeros."""
    scores = np.matmul(q.astype(np.float64), np.swapaxes(k.astype(np.float64), -1, -2)) / math.sqrt(q.shape[-1])
    if mask is not None:
        scores = np.where(mask, scores, -np.inf) if mask.dtype == np.bool_ else scores + mask
    top = np.max(scores, axis=-1, keepdims=True)
    dead = np.isneginf(top)
    e = np.exp(scores - np.where(dead, 0, top))
    weights = np.where(dead, 0, e / np.where(dead, 1, np.sum(e, axis=-1, keepdims=True)))
    return np.matmul(weights, v.astype(np.float64)).astype(q.dtype)


def lstm(x, h0, c0, directions, output_sequence):
    """Reference LSTM in float64. Each direction is (w_ih, w_hh, bias, peephole, reverse); gates
    are stacked input, forget, output, cell."""
    sig = lambda a: 1 / (1 + np.exp(-a))
    steps, hidden = x.shape[0], directions[0][1].shape[1]
    seq, hs, cs = [], [], []
    for which, (wi, wh, b, p, reverse) in enumerate(directions):
        h = h0[:, which * hidden:(which + 1) * hidden].astype(np.float64)
        c = c0[:, which * hidden:(which + 1) * hidden].astype(np.float64)
        out = [None] * steps
        for t in (reversed(range(steps)) if reverse else range(steps)):
            g = x[t].astype(np.float64) @ wi.T.astype(np.float64) + h @ wh.T.astype(np.float64)
            if b is not None:
                g = g + b
            i, f, o, z = np.split(g, 4, axis=1)
            if p is not None:
                i = i + p[:hidden] * c
                f = f + p[hidden:2 * hidden] * c
            c = sig(f) * c + sig(i) * np.tanh(z)
            if p is not None:
                o = o + p[2 * hidden:] * c
            h = sig(o) * np.tanh(c)
            out[t] = h
        seq.append(np.stack(out))
        hs.append(h)
        cs.append(c)
    h, c = np.concatenate(hs, axis=1), np.concatenate(cs, axis=1)
    o = np.concatenate(seq, axis=2) if output_sequence else h[None]
    return [a.astype(x.dtype) for a in (o, h, c)]


def encoder(g, blocks, heads, conformer):
    """Reference of the generated encoder blocks in float64, weights by their names in `g`."""
    x = g["x"].astype(np.float64)
    mask = g["m"]
    W = lambda name: g[name].astype(np.float64)
    silu = lambda a: a / (1 + np.exp(-a))
    column = lambda name: W(name)[None, :, None]

    def norm(p, a):
        mean = a.mean(axis=-1, keepdims=True)
        var = ((a - mean) ** 2).mean(axis=-1, keepdims=True)
        return (a - mean) / np.sqrt(var + 1e-5) * W(p + "_g") + W(p + "_b")

    def linear(a, w, b):
        weight = W(w)
        return a @ weight.reshape(weight.shape[0], -1).T + W(b)

    def feed_forward(p, a, half):
        h = linear(norm(p + "_n", a), p + "_w1", p + "_b1")
        h = silu(h) if conformer else 0.5 * h * (1 + erf(h / math.sqrt(2.0)))
        o = linear(h, p + "_w2", p + "_b2")
        return a + (0.5 * o if half else o)

    def self_attention(p, a):
        ln = norm(p + "_n", a)
        t, d = a.shape[1], a.shape[2]
        q, k, v = [linear(ln, p + "_w" + c, p + "_b" + c).reshape(1, t, heads, d // heads).transpose(0, 2, 1, 3)
                   for c in "qkv"]
        o = attention(q, k, v, mask).transpose(0, 2, 1, 3).reshape(1, t, d)
        return a + linear(o, p + "_wo", p + "_bo")

    def convolution(p, a):
        t = norm(p + "_n", a).transpose(0, 2, 1)
        d = t.shape[1]
        pw = np.einsum("oc,nct->not", W(p + "_w1")[:, :, 0], t) + column(p + "_b1")
        glu = pw[:, :d] * (1 / (1 + np.exp(-pw[:, d:])))
        k = W(p + "_wd").shape[2]
        dw = conv(glu, W(p + "_wd"), W(p + "_bd"), [1], [((k - 1) // 2, k // 2)], [1], d)
        bn = (dw - column(p + "_mean")) / np.sqrt(column(p + "_var") + 1e-5) * column(p + "_bg") + column(p + "_bb")
        o = np.einsum("oc,nct->not", W(p + "_w2")[:, :, 0], silu(bn)) + column(p + "_b2")
        return a + o.transpose(0, 2, 1)

    for b in range(blocks):
        p = "b%d" % b
        if conformer:
            x = feed_forward(p + "f1", x, True)
            x = self_attention(p + "a", x)
            x = convolution(p + "c", x)
            x = feed_forward(p + "f2", x, True)
            x = norm(p + "o", x)
        else:
            x = self_attention(p + "a", x)
            x = feed_forward(p + "f", x, False)
    return x.astype(np.float32)


MODES = {"update": lambda old, new: new, "add": np.add, "sub": np.subtract, "mul": np.multiply,
         "max": np.maximum, "min": np.minimum}


def scatter(data, indices, updates, axis, mode):
    """Updates applied one by one, in order, so repeated indices combine as the runtime's do."""
    out = data.copy()
    for k, j in enumerate(indices):
        to = [slice(None)] * data.ndim
        to[axis] = j
        frm = [slice(None)] * data.ndim
        frm[axis] = k
        out[tuple(to)] = MODES[mode](out[tuple(to)], updates[tuple(frm)])
    return out


def scatter_along_axis(data, indices, updates, axis, mode):
    out = data.copy()
    for p in np.ndindex(*updates.shape):
        to = list(p)
        to[axis] = indices[p]
        out[tuple(to)] = MODES[mode](out[tuple(to)], updates[p])
    return out


def scatter_nd(data, indices, updates, mode):
    out = data.copy()
    for p in np.ndindex(*indices.shape[:-1]):
        to = tuple(indices[p])
        out[to] = MODES[mode](out[to], updates[p])
    return out


def topk(a, k, axis, ascending):
    order = np.argsort(a if ascending else -a, axis=axis, kind="stable")
    order = np.take(order, np.arange(k), axis=axis)
    return np.take_along_axis(a, order, axis=axis), order.astype(np.int32)


def slice_update(a, update, where):
    out = a.copy()
    out[where] = update
    return out


def gather_batched(x, indices, axis, batch_dims):
    if batch_dims == 0:
        return np.take(x, indices, axis=axis)
    return np.stack([gather_batched(x[b], indices[b], axis - 1, batch_dims - 1) for b in range(x.shape[0])])


def encode(value):
    value = np.asarray(value)
    if value.dtype == np.int64:
        value = value.astype(np.int32)
    if value.dtype == np.float64:
        value = value.astype(np.float32)
    name = NAMES[str(value.dtype)]
    flat = value.reshape(-1)
    if name == "bool":
        data = [bool(v) for v in flat]
    elif name == "int32":
        data = [int(v) for v in flat]
    else:
        data = [None if not np.isfinite(v) else float(v) for v in flat]
    return {"dtype": name, "shape": list(value.shape), "data": data}


def main():
    with open(sys.argv[1]) as f:
        cases = json.load(f)
    results = []
    for case in cases:
        scope = {"np": np, "erf": erf, "gelu_exact": gelu_exact, "gelu_tanh": gelu_tanh,
                 "gelu_sigmoid": gelu_sigmoid, "sigmoid": sigmoid, "softmax": softmax,
                 "band_part": band_part, "cumsum": cumsum, "conv": conv,
                 "attention": attention, "lstm": lstm, "encoder": encoder, "scatter": scatter,
                 "scatter_along_axis": scatter_along_axis, "scatter_nd": scatter_nd, "topk": topk,
                 "slice_update": slice_update, "gather_batched": gather_batched}
        for name, spec in case["inputs"].items():
            dtype = {"fp32": np.float32, "fp16": np.float16, "int32": np.int32, "bool": np.bool_}[spec["dtype"]]
            scope[name] = np.array(spec["data"], dtype=dtype).reshape(spec["shape"])
        with np.errstate(all="ignore"):
            value = eval(case["expr"], scope)
        values = list(value) if isinstance(value, (list, tuple)) else [value]
        results.append([encode(v) for v in values])
    with open(sys.argv[2], "w") as f:
        json.dump(results, f)


if __name__ == "__main__":
    main()
