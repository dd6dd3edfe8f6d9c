#!/usr/bin/python3
"""Reference numerics for the recogniser's networks, written independently of the C++ code.

  reference.py golden OUT.safetensors
      Writes the golden fixture: tiny fixed weights, inputs and the outputs this script computes
      for them (front ends, subsampling, attention, encoder, prediction and joint networks).
  reference.py bench --chunk-frames N --threads T [--iterations I]
      Times one streaming encoder chunk of the full-size network with random weights and prints
      {"seconds_per_chunk": ...}.
  reference.py stream --chunk-ms M --threads T [--seconds S] [--blank-bias B]
      Runs the full-size network with random weights in float32 as a stream, end to end: log-mel
      features of everything buffered on each step, cached encoder chunks, the language prompt and
      greedy decoding, over S seconds of audio fed in pieces of M ms, with B added to the blank
      score (random weights otherwise emit the most symbols on every frame); prints {"rtf": ...}.

Needs Debian's python3-torch; the C++ tests read only the stored fixture.
"""

import argparse
import json
import math
import struct
import sys
import time

import torch
import torch.nn.functional as F

torch.set_grad_enabled(False)

# --- front ends ---------------------------------------------------------------------------------


def symmetric_window(name, length):
    name = name.lower()
    if name not in ("hamming", "blackman", "bartlett"):
        return torch.hann_window(length, periodic=False, dtype=torch.float32)
    if length <= 1:
        return torch.ones(1)
    n = torch.arange(length, dtype=torch.float32)
    a = 6.283185 * n / float(length - 1)
    if name == "hamming":
        return 0.54 - 0.46 * torch.cos(a)
    if name == "blackman":
        return 0.42 - 0.5 * torch.cos(a) + 0.08 * torch.cos(2.0 * a)
    half = (length - 1) / 2.0
    return 1.0 - torch.abs((n - half) / half)


def fitted_window(name, win_length, n_fft):
    w = symmetric_window(name, win_length)
    if win_length < n_fft:
        left = (n_fft - win_length) // 2
        return F.pad(w, (left, n_fft - win_length - left))
    return w[:n_fft]


def hz_to_mel(f, htk):
    if htk:
        return 2595.0 * torch.log10(1.0 + f / 700.0)
    lin = f / (200.0 / 3.0)
    log = 15.0 + torch.log(f / 1000.0) / (math.log(6.4) / 27.0)
    return torch.where(f >= 1000.0, log, lin)


def mel_to_hz(m, htk):
    if htk:
        return 700.0 * (10.0 ** (m / 2595.0) - 1.0)
    lin = m * (200.0 / 3.0)
    log = 1000.0 * torch.exp((math.log(6.4) / 27.0) * (m - 15.0))
    return torch.where(m >= 15.0, log, lin)


def mel_bank(rate, n_fft, bands, htk, unit_area):
    bins = n_fft // 2 + 1
    freqs = torch.linspace(0, rate / 2, bins, dtype=torch.float64)
    top = hz_to_mel(torch.tensor(rate / 2, dtype=torch.float64), htk)
    edges = mel_to_hz(torch.linspace(0, float(top), bands + 2, dtype=torch.float64), htk)
    lo, mid, hi = edges[:-2, None], edges[1:-1, None], edges[2:, None]
    tri = torch.clamp(torch.minimum((freqs - lo) / (mid - lo), (hi - freqs) / (hi - mid)), min=0)
    if unit_area:
        tri = tri * (2.0 / (hi - lo))
    return tri.T.float()  # [bins, bands]


def log_mel(audio, c):
    rate = c.get("sample_rate", 16000)
    n_fft = c.get("n_fft", 512)
    # Seconds times rate in 32-bit floats, truncated.
    win = int(torch.tensor(c.get("window_size", 0.025), dtype=torch.float32) * torch.tensor(float(rate)))
    hop = int(torch.tensor(c.get("window_stride", 0.01), dtype=torch.float32) * torch.tensor(float(rate)))
    x = audio.clone()
    pad_to = c.get("pad_to", 0)
    if pad_to >= 1 and x.numel() < pad_to:
        x = torch.cat([x, torch.full((pad_to - x.numel(),), c.get("pad_value", 0.0))])
    pre = c.get("preemph", 0.97)
    if pre > 0 and x.numel() > 1:
        x = torch.cat([x[:1], x[1:] - pre * x[:-1]])
    window = fitted_window(c.get("window", "hann"), win, n_fft)
    spec = torch.stft(x, n_fft, hop_length=hop, win_length=n_fft, window=window, center=True,
                      pad_mode="constant", return_complex=True)
    power = spec.abs().pow(2).T
    feats = torch.log(power @ mel_bank(rate, n_fft, c.get("features", 128), False, True)
                      + c.get("log_zero_guard_value", 2.0 ** -24))
    norm = c.get("normalize", "NA").lower()
    if norm == "per_feature":
        mean = feats.mean(0, keepdim=True)
        std = ((feats - mean) ** 2).sum(0, keepdim=True).div(max(feats.shape[0] - 1, 1)).sqrt()
        feats = (feats - mean) / (std + 1e-5)
    elif norm not in ("na", "none"):
        feats = (feats - feats.mean()) / (feats.std(unbiased=False) + 1e-5)
    return feats[None]


def lid_features(audio):
    window = 0.54 - 0.46 * torch.cos(2 * math.pi * torch.arange(400, dtype=torch.float64) / 400)
    spec = torch.stft(audio, 400, hop_length=160, window=window.float(), center=True,
                      pad_mode="constant", return_complex=True)
    energy = spec.abs().pow(2).T @ mel_bank(16000, 400, 60, True, False)
    db = 10 * torch.log10(torch.clamp(energy, min=1e-10))
    return torch.maximum(db, db.max() - 80)[None]


# --- encoder ------------------------------------------------------------------------------------


def linear(x, W, p):
    return F.linear(x, W[p + ".weight"], W.get(p + ".bias"))


def layer_norm(x, W, p):
    return F.layer_norm(x, x.shape[-1:], W[p + ".weight"], W[p + ".bias"], 1e-5)


def subsample(x, W, e):
    stages = int(math.log2(e["subsampling_factor"]))
    pad = (2, 1, 2, 1)
    h = F.conv2d(F.pad(x[:, None], pad), W["encoder.pre_encode.conv0.weight"].permute(0, 3, 1, 2),
                 W["encoder.pre_encode.conv0.bias"], stride=2).relu()
    channels = h.shape[1]
    for i in range(stages - 1):
        d = "encoder.pre_encode.depthwise_layers.%d" % i
        p = "encoder.pre_encode.pointwise_layers.%d" % i
        h = F.conv2d(F.pad(h, pad), W[d + ".weight"].permute(0, 3, 1, 2), W[d + ".bias"], stride=2,
                     groups=channels)
        h = F.conv2d(h, W[p + ".weight"].permute(0, 3, 1, 2), W[p + ".bias"]).relu()
    b, c, t, f = h.shape
    return linear(h.permute(0, 2, 1, 3).reshape(b, t, c * f), W, "encoder.pre_encode.out")


def position_table(max_len, d):
    pe = torch.zeros(2 * max_len - 1, d)
    pos = (max_len - 1) - torch.arange(2 * max_len - 1, dtype=torch.float32)
    step = torch.tensor(9.2103405, dtype=torch.float32) / d
    angle = torch.exp(-(torch.arange(0, d, 2, dtype=torch.float32) * step))[None, :] * pos[:, None]
    pe[:, 0::2] = torch.sin(angle)
    pe[:, 1::2] = torch.cos(angle[:, : d // 2])
    return pe


def position_rows(length, d):
    # Rows for distances length-1 down to -(length-1).
    table = position_table(length, d)
    return table[None]


def rel_attention(query, key, value, pos, mask, W, p, heads):
    """Scores of query i (absolute i + C) against key j use the encoding of distance (i + C) - j."""
    q = linear(query, W, p + ".linear_q")
    k = linear(key, W, p + ".linear_k")
    v = linear(value, W, p + ".linear_v")
    r = F.linear(pos, W[p + ".linear_pos.weight"])
    b, t, d = q.shape
    tk = k.shape[1]
    hd = d // heads
    cache = tk - t
    q = q.view(b, t, heads, hd)
    k = k.view(b, tk, heads, hd)
    v = v.view(b, tk, heads, hd)
    r = r.view(r.shape[0], r.shape[1], heads, hd)
    centre = (r.shape[1] - 1) // 2
    distance = (torch.arange(t)[:, None] + cache) - torch.arange(tk)[None, :]
    rows = r[:, centre - distance]  # [1, t, tk, heads, hd]
    content = torch.einsum("bihd,bjhd->bhij", q + W[p + ".posBiasU"], k)
    position = torch.einsum("bihd,bijhd->bhij", q + W[p + ".posBiasV"], rows.expand(b, -1, -1, -1, -1))
    scores = (content + position) * hd ** -0.5
    if mask is not None:
        scores = scores + mask
    out = torch.einsum("bhij,bjhd->bihd", scores.softmax(-1), v).reshape(b, t, d)
    return linear(out, W, p + ".linear_out")


def chunk_mask(t, left, right):
    chunk = max(right + 1, 1)
    left_chunks = left // chunk if left >= 0 else 1000000
    mask = torch.full((t, t), -1e9)
    for i in range(t):
        for j in range(t):
            if 0 <= i // chunk - j // chunk <= left_chunks:
                mask[i, j] = 0
    return mask[None, None]


def conv_module(x, W, p, pad_left, pad_right):
    a = linear_conv(x, W, p + ".pointwise_conv1")
    half = a.shape[-1] // 2
    g = a[..., :half] * torch.sigmoid(a[..., half:])
    padded = F.pad(g.transpose(1, 2), (pad_left, pad_right))
    w = W[p + ".depthwise_conv.weight"].permute(0, 2, 1)  # [d, 1, K]
    dw = F.conv1d(padded, w, W.get(p + ".depthwise_conv.bias"), groups=w.shape[0]).transpose(1, 2)
    return linear_conv(F.silu(layer_norm(dw, W, p + ".batch_norm")), W, p + ".pointwise_conv2")


def linear_conv(x, W, p):
    return F.linear(x, W[p + ".weight"][:, 0, :], W.get(p + ".bias"))


def feed_forward(x, W, p):
    return linear(F.silu(linear(x, W, p + ".linear1")), W, p + ".linear2")


def block(x, W, p, e, pos, mask):
    k = e["conv_kernel_size"]
    x = x + 0.5 * feed_forward(layer_norm(x, W, p + ".norm_feed_forward1"), W, p + ".feed_forward1")
    a = layer_norm(x, W, p + ".norm_self_att")
    x = x + rel_attention(a, a, a, pos, mask, W, p + ".self_attn", e["n_heads"])
    x = x + conv_module(layer_norm(x, W, p + ".norm_conv"), W, p + ".conv", k - 1, 0)
    x = x + 0.5 * feed_forward(layer_norm(x, W, p + ".norm_feed_forward2"), W, p + ".feed_forward2")
    return layer_norm(x, W, p + ".norm_out")


def encoder(x, W, e, context):
    s = subsample(x, W, e)
    t = s.shape[1]
    mask = chunk_mask(t, context[0], context[1])
    pos = position_rows(t, e["d_model"])
    for i in range(e["n_layers"]):
        s = block(s, W, "encoder.layers.%d" % i, e, pos, mask)
    return s


def cached_step(x, W, p, e, attn_cache, conv_cache, left):
    """One block over new frames x with the caches of earlier chunks (streaming form)."""
    k = e["conv_kernel_size"]
    x = x + 0.5 * feed_forward(layer_norm(x, W, p + ".norm_feed_forward1"), W, p + ".feed_forward1")
    a = layer_norm(x, W, p + ".norm_self_att")
    kv = a if attn_cache is None else torch.cat([attn_cache, a], 1)
    pos = position_rows(kv.shape[1], e["d_model"])
    x = x + rel_attention(a, kv, kv, pos, None, W, p + ".self_attn", e["n_heads"])
    n = layer_norm(x, W, p + ".norm_conv")
    a1 = linear_conv(n, W, p + ".conv.pointwise_conv1")
    half = a1.shape[-1] // 2
    g = a1[..., :half] * torch.sigmoid(a1[..., half:])
    hist = conv_cache if conv_cache is not None else torch.zeros(x.shape[0], k - 1, half)
    cc = torch.cat([hist, g], 1)
    w = W[p + ".conv.depthwise_conv.weight"].permute(0, 2, 1)
    dw = F.conv1d(cc.transpose(1, 2), w, W.get(p + ".conv.depthwise_conv.bias"), groups=half).transpose(1, 2)
    x = x + linear_conv(F.silu(layer_norm(dw, W, p + ".conv.batch_norm")), W, p + ".conv.pointwise_conv2")
    x = x + 0.5 * feed_forward(layer_norm(x, W, p + ".norm_feed_forward2"), W, p + ".feed_forward2")
    return layer_norm(x, W, p + ".norm_out"), kv[:, -left:], cc[:, -(k - 1):]


# --- prediction and joint ------------------------------------------------------------------------


def prediction(tokens, state, W, layers, hidden):
    if tokens is None:
        batch = state[0].shape[1] if state is not None else 1
        x = torch.zeros(batch, 1, hidden)
    else:
        x = W["decoder.prediction.embed.weight"][tokens]
    hs, cs = [], []
    for l in range(layers):
        p = "decoder.prediction.dec_rnn.lstm.%d" % l
        h = state[0][l] if state is not None else None
        c = state[1][l] if state is not None else None
        outs = []
        for t in range(x.shape[1]):
            z = x[:, t] @ W[p + ".Wx"].T + W[p + ".bias"]
            if h is not None:
                z = z + h @ W[p + ".Wh"].T
            i, f, g, o = z.chunk(4, -1)
            c = torch.sigmoid(i) * torch.tanh(g) + (torch.sigmoid(f) * c if c is not None else 0)
            h = torch.sigmoid(o) * torch.tanh(c)
            outs.append(h)
        x = torch.stack(outs, 1)
        hs.append(h)
        cs.append(c)
    return x, torch.stack(hs), torch.stack(cs)


def joint(enc, pred, W, activation):
    s = linear(enc, W, "joint.enc")[:, :, None] + linear(pred, W, "joint.pred")[:, None]
    act = {"relu": torch.relu, "sigmoid": torch.sigmoid}.get(activation.lower(), torch.tanh)
    return linear(act(s), W, "joint.joint_net")


# --- fixture ------------------------------------------------------------------------------------

TINY = {
    "preprocessor": {"features": 20},
    "encoder": {"feat_in": 20, "n_layers": 2, "d_model": 16, "n_heads": 2, "ff_expansion_factor": 2,
                "subsampling_factor": 8, "subsampling_conv_channels": 4, "conv_kernel_size": 5,
                "att_context_size": [[6, 2]], "pos_emb_max_len": 8, "use_bias": True},
    "decoder": {"vocab_size": 6, "pred_hidden": 8, "pred_rnn_layers": 2, "blank_as_pad": True},
    "joint": {"num_classes": 6, "joint_hidden": 10, "activation": "ReLU", "encoder_hidden": 16, "pred_hidden": 8},
}

FRONT_ENDS = {
    "default": ({}, 2400),
    "hamming_per_feature": ({"window": "HAMMING", "normalize": "per_feature", "n_fft": 256, "features": 40,
                             "window_size": 0.02, "preemph": 0}, 2000),
    "blackman_whole": ({"window": "blackman", "normalize": "all_features", "features": 32}, 1800),
    "bartlett_long_window": ({"window": "bartlett", "window_size": 0.04, "features": 24}, 2100),
    "padded": ({"pad_to": 2000, "pad_value": 0.25, "features": 16, "window": "unknown"}, 1000),
}


def tiny_weights(c, gen):
    e, d, j = c["encoder"], c["decoder"], c["joint"]
    dm, ch, k = e["d_model"], e["subsampling_conv_channels"], e["conv_kernel_size"]
    ff = dm * e["ff_expansion_factor"]
    W = {}

    def put(name, *shape, scale=None):
        fan = 1
        for s in shape[1:]:
            fan *= s
        std = scale if scale is not None else (1.0 / math.sqrt(fan) if len(shape) > 1 else 0.1)
        W[name] = torch.randn(*shape, generator=gen) * std

    def norm(name, width):
        W[name + ".weight"] = 1 + 0.1 * torch.randn(width, generator=gen)
        W[name + ".bias"] = 0.1 * torch.randn(width, generator=gen)

    pre = "encoder.pre_encode."
    put(pre + "conv0.weight", ch, 3, 3, 1)
    put(pre + "conv0.bias", ch)
    for i in range(int(math.log2(e["subsampling_factor"])) - 1):
        put(pre + "depthwise_layers.%d.weight" % i, ch, 3, 3, 1)
        put(pre + "depthwise_layers.%d.bias" % i, ch)
        put(pre + "pointwise_layers.%d.weight" % i, ch, 1, 1, ch)
        put(pre + "pointwise_layers.%d.bias" % i, ch)
    f = e["feat_in"]
    for _ in range(int(math.log2(e["subsampling_factor"]))):
        f = max(1, f // 2 + 1)
    put(pre + "out.weight", dm, ch * f)
    put(pre + "out.bias", dm)
    for l in range(e["n_layers"]):
        p = "encoder.layers.%d." % l
        for n in ("norm_feed_forward1", "norm_self_att", "norm_conv", "norm_feed_forward2", "norm_out"):
            norm(p + n, dm)
        for ffn in ("feed_forward1", "feed_forward2"):
            put(p + ffn + ".linear1.weight", ff, dm)
            put(p + ffn + ".linear1.bias", ff)
            put(p + ffn + ".linear2.weight", dm, ff)
            put(p + ffn + ".linear2.bias", dm)
        for proj in ("linear_q", "linear_k", "linear_v", "linear_out"):
            put(p + "self_attn." + proj + ".weight", dm, dm)
            put(p + "self_attn." + proj + ".bias", dm)
        put(p + "self_attn.linear_pos.weight", dm, dm)
        put(p + "self_attn.posBiasU", e["n_heads"], dm // e["n_heads"], scale=0.3)
        put(p + "self_attn.posBiasV", e["n_heads"], dm // e["n_heads"], scale=0.3)
        put(p + "conv.pointwise_conv1.weight", 2 * dm, 1, dm)
        put(p + "conv.pointwise_conv1.bias", 2 * dm)
        put(p + "conv.depthwise_conv.weight", dm, k, 1, scale=0.4)
        put(p + "conv.depthwise_conv.bias", dm)
        norm(p + "conv.batch_norm", dm)
        put(p + "conv.pointwise_conv2.weight", dm, 1, dm)
        put(p + "conv.pointwise_conv2.bias", dm)
    H = d["pred_hidden"]
    put("decoder.prediction.embed.weight", d["vocab_size"] + 1, H, scale=1.0)
    for l in range(d["pred_rnn_layers"]):
        p = "decoder.prediction.dec_rnn.lstm.%d." % l
        put(p + "Wx", 4 * H, H)
        put(p + "Wh", 4 * H, H)
        put(p + "bias", 4 * H)
    put("joint.enc.weight", j["joint_hidden"], j["encoder_hidden"])
    put("joint.enc.bias", j["joint_hidden"])
    put("joint.pred.weight", j["joint_hidden"], j["pred_hidden"])
    put("joint.pred.bias", j["joint_hidden"])
    put("joint.joint_net.weight", j["num_classes"] + 1, j["joint_hidden"])
    put("joint.joint_net.bias", j["num_classes"] + 1)
    return W


def signal(n, gen, rate=16000):
    t = torch.arange(n, dtype=torch.float32) / rate
    return (0.5 * torch.sin(2 * math.pi * 440 * t) + 0.25 * torch.sin(2 * math.pi * 1870 * t)
            + 0.05 * torch.randn(n, generator=gen))


def write_safetensors(path, arrays, metadata):
    header = {"__metadata__": metadata}
    blobs = []
    offset = 0
    for name in sorted(arrays):
        data = arrays[name].contiguous().float().numpy().tobytes()
        header[name] = {"dtype": "F32", "shape": list(arrays[name].shape), "data_offsets": [offset, offset + len(data)]}
        blobs.append(data)
        offset += len(data)
    text = json.dumps(header, separators=(",", ":")).encode()
    with open(path, "wb") as out:
        out.write(struct.pack("<Q", len(text)))
        out.write(text)
        for b in blobs:
            out.write(b)


def golden(path):
    gen = torch.Generator().manual_seed(20260117)
    arrays, meta = {}, {}
    minimal = {"decoder": TINY["decoder"], "joint": TINY["joint"]}
    for name, (pre, samples) in FRONT_ENDS.items():
        audio = signal(samples, gen)
        meta["frontend." + name] = json.dumps(dict(minimal, preprocessor=pre))
        arrays["frontend.%s.audio" % name] = audio
        arrays["frontend.%s.features" % name] = log_mel(audio, pre)
    arrays["lid.audio"] = signal(4000, gen)
    arrays["lid.features"] = lid_features(arrays["lid.audio"])

    c = TINY
    e = c["encoder"]
    meta["network"] = json.dumps(c)
    W = tiny_weights(c, gen)
    for name, value in W.items():
        arrays["weights." + name] = value
    x = torch.randn(1, 100, e["feat_in"], generator=gen)
    arrays["encoder.input"] = x
    arrays["subsampling.output"] = subsample(x, W, e)
    arrays["encoder.output"] = encoder(x, W, e, e["att_context_size"][0])
    arrays["encoder.output_causal"] = encoder(x, W, e, [-1, -1])

    # Attention of 3 new frames against 4 cached ones, layer 0's weights.
    q = torch.randn(1, 3, e["d_model"], generator=gen)
    kv = torch.randn(1, 7, e["d_model"], generator=gen)
    arrays["attention.query"] = q
    arrays["attention.keys"] = kv
    arrays["attention.output"] = rel_attention(q, kv, kv, position_rows(7, e["d_model"]), None, W,
                                               "encoder.layers.0.self_attn", e["n_heads"])
    # Two cached steps of 3 frames through layer 0 (left context 6).
    steps = torch.randn(1, 6, e["d_model"], generator=gen)
    arrays["step.input"] = steps
    y1, ac, cc = cached_step(steps[:, :3], W, "encoder.layers.0", e, None, None, 6)
    y2, ac, cc = cached_step(steps[:, 3:], W, "encoder.layers.0", e, ac, cc, 6)
    arrays["step.output"] = torch.cat([y1, y2], 1)

    d = c["decoder"]
    tokens = torch.tensor([[1, 3, 2]])
    h0 = 0.5 * torch.randn(d["pred_rnn_layers"], 1, d["pred_hidden"], generator=gen)
    c0 = 0.5 * torch.randn(d["pred_rnn_layers"], 1, d["pred_hidden"], generator=gen)
    arrays["prediction.tokens"] = tokens.float()
    arrays["prediction.h0"] = h0
    arrays["prediction.c0"] = c0
    out, h, cell = prediction(tokens, (h0, c0), W, d["pred_rnn_layers"], d["pred_hidden"])
    arrays["prediction.output"], arrays["prediction.hidden"], arrays["prediction.cell"] = out, h, cell
    out, h, cell = prediction(None, None, W, d["pred_rnn_layers"], d["pred_hidden"])
    arrays["prediction.blank_output"], arrays["prediction.blank_hidden"], arrays["prediction.blank_cell"] = out, h, cell

    enc = torch.randn(1, 4, e["d_model"], generator=gen)
    pred = torch.randn(1, 3, d["pred_hidden"], generator=gen)
    arrays["joint.encoder"] = enc
    arrays["joint.predictor"] = pred
    arrays["joint.output"] = joint(enc, pred, W, c["joint"]["activation"])

    # Greedy decoding of encoder frames with the real joint and LSTM state (at most 3 symbols a
    # frame): the tokens and the frame each was emitted on.
    frames = 3.0 * torch.randn(1, 12, e["d_model"], generator=gen)
    arrays["greedy.frames"] = frames
    tokens, at = [], []
    last, lstm = d["vocab_size"], None
    for t in range(frames.shape[1]):
        for _ in range(3):
            label = None if last == d["vocab_size"] else torch.tensor([[last]])
            out, h, cell = prediction(label, lstm, W, d["pred_rnn_layers"], d["pred_hidden"])
            k = int(joint(frames[:, t:t + 1], out, W, c["joint"]["activation"]).argmax(-1))
            if k == d["vocab_size"]:
                break
            last, lstm = k, (h, cell)
            tokens.append(k)
            at.append(t)
    arrays["greedy.tokens"] = torch.tensor(tokens, dtype=torch.float32)
    arrays["greedy.token_frames"] = torch.tensor(at, dtype=torch.float32)

    # The language prompt: x ++ one-hot(2 of 4) through linear0, relu, linear2.
    prompted = {"prompt_kernel.linear0.weight": torch.randn(8, e["d_model"] + 4, generator=gen) / 4,
                "prompt_kernel.linear0.bias": 0.1 * torch.randn(8, generator=gen),
                "prompt_kernel.linear2.weight": torch.randn(e["d_model"], 8, generator=gen) / 3,
                "prompt_kernel.linear2.bias": 0.1 * torch.randn(e["d_model"], generator=gen)}
    for name, value in prompted.items():
        arrays["prompt." + name] = value
    x = torch.randn(1, 5, e["d_model"], generator=gen)
    arrays["prompt.input"] = x
    arrays["prompt.output"] = prompt(x, prompted, 2, 4)
    write_safetensors(path, arrays, meta)


# --- benchmark ----------------------------------------------------------------------------------


def bench(chunk_frames, threads, iterations):
    torch.set_num_threads(threads)
    e = {"feat_in": 128, "n_layers": 24, "d_model": 1024, "n_heads": 8, "ff_expansion_factor": 4,
         "subsampling_factor": 8, "subsampling_conv_channels": 256, "conv_kernel_size": 9}
    gen = torch.Generator().manual_seed(1)
    c = {"encoder": e, "decoder": {"vocab_size": 2, "pred_hidden": 2, "pred_rnn_layers": 0},
         "joint": {"num_classes": 2, "joint_hidden": 2, "activation": "relu", "encoder_hidden": 2, "pred_hidden": 2}}
    W = tiny_weights(c, gen)
    W = {k: v for k, v in W.items() if not k.endswith(".bias") or "norm" in k or "pre_encode" in k}
    left, kernel = 56, e["conv_kernel_size"]
    attn = [torch.randn(1, left, e["d_model"], generator=gen) for _ in range(e["n_layers"])]
    conv = [torch.randn(1, kernel - 1, e["d_model"], generator=gen) for _ in range(e["n_layers"])]
    mel = torch.randn(1, 16 + 8 * chunk_frames, e["feat_in"], generator=gen)

    def chunk():
        x = subsample(mel, W, e)[:, 2:2 + chunk_frames]
        for i in range(e["n_layers"]):
            x, _, _ = cached_step(x, W, "encoder.layers.%d" % i, e, attn[i], conv[i], left)
        return x

    chunk()
    start = time.perf_counter()
    for _ in range(iterations):
        chunk()
    print(json.dumps({"seconds_per_chunk": (time.perf_counter() - start) / iterations}))


FULL_SIZE = {
    "preprocessor": {},
    "encoder": {"feat_in": 128, "n_layers": 24, "d_model": 1024, "n_heads": 8, "ff_expansion_factor": 4,
                "subsampling_factor": 8, "subsampling_conv_channels": 256, "conv_kernel_size": 9},
    "decoder": {"vocab_size": 1024, "pred_hidden": 640, "pred_rnn_layers": 2, "blank_as_pad": True},
    "joint": {"num_classes": 1024, "joint_hidden": 640, "activation": "relu", "encoder_hidden": 1024, "pred_hidden": 640},
    "prompt": {"num_prompts": 128, "prompt_hidden": 2048},
}


def prompt(x, W, index, count):
    onehot = torch.zeros(x.shape[0], x.shape[1], count)
    onehot[..., index] = 1
    y = torch.cat([x, onehot], -1)
    return linear(torch.relu(linear(y, W, "prompt_kernel.linear0")), W, "prompt_kernel.linear2")


def greedy(frames, state, W, c, max_symbols=10):
    d = c["decoder"]
    blank = d["vocab_size"]
    last, lstm, tokens = state
    for t in range(frames.shape[1]):
        for _ in range(max_symbols):
            label = None if last == blank else torch.tensor([[last]])
            out, h, cell = prediction(label, lstm, W, d["pred_rnn_layers"], d["pred_hidden"])
            k = int(joint(frames[:, t:t + 1], out, W, c["joint"]["activation"]).argmax(-1))
            if k == blank:
                break
            last, lstm = k, (h, cell)
            tokens.append(k)
    return last, lstm, tokens


def stream(chunk_ms, threads, seconds, blank_bias):
    torch.set_num_threads(threads)
    c = FULL_SIZE
    e, pre = c["encoder"], c["preprocessor"]
    gen = torch.Generator().manual_seed(1)
    W = tiny_weights(c, gen)
    W = {k: v for k, v in W.items() if not k.endswith(".bias") or "norm" in k or "pre_encode" in k or not k.startswith("encoder.layers")}
    dm, hidden, prompts = e["d_model"], c["prompt"]["prompt_hidden"], c["prompt"]["num_prompts"]
    W["prompt_kernel.linear0.weight"] = torch.randn(hidden, dm + prompts, generator=gen) / math.sqrt(dm + prompts)
    W["prompt_kernel.linear0.bias"] = torch.zeros(hidden)
    W["prompt_kernel.linear2.weight"] = torch.randn(dm, hidden, generator=gen) / math.sqrt(hidden)
    W["prompt_kernel.linear2.bias"] = torch.zeros(dm)
    W["joint.joint_net.bias"][c["decoder"]["vocab_size"]] += blank_bias  # blank on most frames, as in speech
    rate, hop, half, factor = 16000, 160, 256, e["subsampling_factor"]
    t = torch.arange(seconds * rate, dtype=torch.float32) / rate
    audio = 0.1 * torch.sin(2 * math.pi * 220 * t) * (0.5 + 0.5 * torch.sin(2 * math.pi * 3 * t))
    piece = chunk_ms * rate // 1000
    chunk_features = factor * max(1, round(chunk_ms / 80))
    left, kernel = 56, e["conv_kernel_size"]
    attn = [None] * e["n_layers"]
    conv = [None] * e["n_layers"]
    mel_cache, consumed, emitted = None, 0, 0
    state = (c["decoder"]["vocab_size"], None, [])
    start = time.perf_counter()
    for end_sample in range(piece, audio.numel() + 1, piece):
        buffered = audio[:end_sample]
        feats = log_mel(buffered, pre)
        usable = min(feats.shape[1], (end_sample - half) // hop + 1)
        while consumed + chunk_features <= usable:
            chunk = feats[:, consumed:consumed + chunk_features]
            m = 0 if mel_cache is None else mel_cache.shape[1]
            x = chunk if mel_cache is None else torch.cat([mel_cache, chunk], 1)
            sub = subsample(x, W, e)
            first = (consumed - m) // factor
            skip, last = emitted - first, (consumed + chunk_features) // factor - first
            consumed += chunk_features
            mel_cache = x[:, -16:]
            if skip >= last:
                continue
            emitted = first + last
            y = sub[:, skip:last]
            for i in range(e["n_layers"]):
                y, attn[i], conv[i] = cached_step(y, W, "encoder.layers.%d" % i, e, attn[i], conv[i], left)
            state = greedy(prompt(y, W, 0, prompts), state, W, c)
    elapsed = time.perf_counter() - start
    print(json.dumps({"rtf": elapsed / seconds, "tokens": len(state[2])}))


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="mode", required=True)
    g = sub.add_parser("golden")
    g.add_argument("out")
    b = sub.add_parser("bench")
    b.add_argument("--chunk-frames", type=int, required=True)
    b.add_argument("--threads", type=int, required=True)
    b.add_argument("--iterations", type=int, default=5)
    s = sub.add_parser("stream")
    s.add_argument("--chunk-ms", type=int, required=True)
    s.add_argument("--threads", type=int, required=True)
    s.add_argument("--seconds", type=int, default=10)
    s.add_argument("--blank-bias", type=float, default=0.0)
    args = parser.parse_args()
    if args.mode == "golden":
        golden(args.out)
    elif args.mode == "stream":
        stream(args.chunk_ms, args.threads, args.seconds, args.blank_bias)
    else:
        bench(args.chunk_frames, args.threads, args.iterations)


if __name__ == "__main__":
    sys.exit(main())
