#!/usr/bin/python3
"""Writes small ONNX models shaped like the recognition models into a folder.

scene.onnx    [1,3,224,224] -> [1,1000]; the top class follows the picture's colour
              (red 963 food, green 980 nature, blue 978 beach, grey 0 other)
scrfd.onnx    [1,3,640,640] -> 9 outputs of the detector's sizes; a face is where
              a 160 x 160 canvas window holds the most edges (stride 32 only)
arcface.onnx  [1,3,112,112] -> [1,512], a fixed projection of the face's pooled colours
sface.onnx    [1,3,112,112] -> [1,128], the same with 128 values
ultraface.onnx [1,3,240,320] -> scores [1,4420,2], boxes [1,4420,4]; one fixed face
three.onnx    [1,3,640,640] -> 3 outputs
Each file is padded with metadata to the given minimum size.
"""
import sys
import numpy as np
import onnx
from onnx import helper, TensorProto, numpy_helper


def pad(model, minimum):
    size = len(model.SerializeToString())
    if size < minimum:
        model.metadata_props.append(onnx.StringStringEntryProto(key="padding", value="x" * (minimum - size + 64)))
    return model


def save(model, path, minimum):
    model.opset_import[0].version = 13
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(pad(model, minimum), path)


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def scene():
    w = np.zeros((3, 1000), np.float32)
    # Channels arrive blue, green, red, each minus 104.
    w[:, 963] = (-1, -1, 2)
    w[:, 980] = (-1, 2, -1)
    w[:, 978] = (2, -1, -1)
    nodes = [helper.make_node("ReduceMean", ["data"], ["m"], axes=[2, 3], keepdims=0),
             helper.make_node("MatMul", ["m", "w"], ["prob"])]
    graph = helper.make_graph(nodes, "scene", [helper.make_tensor_value_info("data", TensorProto.FLOAT, [1, 3, 224, 224])],
                              [helper.make_tensor_value_info("prob", TensorProto.FLOAT, [1, 1000])], [const("w", w)])
    return helper.make_model(graph)


def scrfd(outputs=9):
    inits = []
    nodes = []
    outs = []
    # Edge energy: horizontal and vertical differences of the grey canvas, clipped to 0..1.
    inits.append(const("grey", np.full((1, 3, 1, 1), 1.0 / 3, np.float32)))
    inits.append(const("kx", np.array([[[[1, -1]]]], np.float32)))
    inits.append(const("ky", np.array([[[[1], [-1]]]], np.float32)))
    inits.append(const("gain", np.array(4.0, np.float32)))
    inits.append(const("one", np.array(1.0, np.float32)))
    inits.append(const("thr", np.array(0.08, np.float32)))
    inits.append(const("sharp", np.array(60.0, np.float32)))
    inits.append(const("loc_shape", np.array([400, 1], np.int64)))
    inits.append(const("anchor_shape", np.array([800, 1], np.int64)))
    nodes += [helper.make_node("Conv", ["input.1", "grey"], ["g"]),
              helper.make_node("Conv", ["g", "kx"], ["dx"], pads=[0, 0, 0, 1]),
              helper.make_node("Conv", ["g", "ky"], ["dy"], pads=[0, 0, 1, 0]),
              helper.make_node("Abs", ["dx"], ["ax"]),
              helper.make_node("Abs", ["dy"], ["ay"]),
              helper.make_node("Add", ["ax", "ay"], ["e0"]),
              helper.make_node("Mul", ["e0", "gain"], ["e1"]),
              helper.make_node("Min", ["e1", "one"], ["e"]),
              # A 160 x 160 window centred on each stride-32 location.
              helper.make_node("AveragePool", ["e"], ["pool"], kernel_shape=[160, 160], strides=[32, 32], pads=[80, 80, 48, 48]),
              helper.make_node("MaxPool", ["pool"], ["peak"], kernel_shape=[3, 3], strides=[1, 1], pads=[1, 1, 1, 1]),
              helper.make_node("Equal", ["pool", "peak"], ["is_peak_b"]),
              helper.make_node("Cast", ["is_peak_b"], ["is_peak"], to=TensorProto.FLOAT),
              helper.make_node("Sub", ["pool", "thr"], ["s0"]),
              helper.make_node("Mul", ["s0", "sharp"], ["s1"]),
              helper.make_node("Sigmoid", ["s1"], ["s2"]),
              helper.make_node("Mul", ["s2", "is_peak"], ["s3"]),
              helper.make_node("Reshape", ["s3", "loc_shape"], ["s4"]),
              helper.make_node("Concat", ["s4", "s4"], ["s5"], axis=1),
              helper.make_node("Reshape", ["s5", "anchor_shape"], ["score_32"])]
    sizes = {8: 12800, 16: 3200, 32: 800}
    names = {}
    for stride, a in sizes.items():
        for kind, width in (("score", 1), ("bbox", 4), ("kps", 10)):
            name = "%s_%d" % (kind, stride)
            names[(kind, stride)] = name
            if (kind, stride) == ("score", 32):
                continue
            if stride == 32 and kind == "bbox":
                inits.append(const(name + "_c", np.full((a, 4), 80.0 / 32, np.float32)))
                nodes.append(helper.make_node("Identity", [name + "_c"], [name]))
            elif stride == 32 and kind == "kps":
                # Eyes, nose and mouth corners of a 160 px face, in stride units from the centre.
                points = np.array([-30, -20, 30, -20, 0, 5, -22, 35, 22, 35], np.float32) / 32
                inits.append(const(name + "_c", np.tile(points, (a, 1))))
                nodes.append(helper.make_node("Identity", [name + "_c"], [name]))
            else:
                inits.append(const(name + "_s", np.array([a, width], np.int64)))
                nodes.append(helper.make_node("ConstantOfShape", [name + "_s"], [name],
                                              value=helper.make_tensor("z", TensorProto.FLOAT, [1], [0.0])))
    order = [("score", 8), ("score", 16), ("score", 32), ("bbox", 8), ("bbox", 16), ("bbox", 32),
             ("kps", 8), ("kps", 16), ("kps", 32)][:outputs]
    widths = {"score": 1, "bbox": 4, "kps": 10}
    for kind, stride in order:
        outs.append(helper.make_tensor_value_info(names[(kind, stride)], TensorProto.FLOAT, [sizes[stride], widths[kind]]))
    used = {names[k] for k in order}
    needed = set(used)
    # Drop nodes whose results no output needs (the 3-output variant).
    kept = []
    for node in reversed(nodes):
        if any(o in needed for o in node.output):
            kept.append(node)
            needed.update(node.input)
    kept.reverse()
    inits = [i for i in inits if i.name in needed]
    graph = helper.make_graph(kept, "scrfd", [helper.make_tensor_value_info("input.1", TensorProto.FLOAT, [1, 3, 640, 640])],
                              outs, inits)
    return helper.make_model(graph)


def embedder(dims, seed):
    rng = np.random.default_rng(seed)
    w = rng.standard_normal((3 * 8 * 8, dims)).astype(np.float32)
    nodes = [helper.make_node("AveragePool", ["data"], ["p"], kernel_shape=[14, 14], strides=[14, 14]),
             helper.make_node("Flatten", ["p"], ["f"]),
             helper.make_node("MatMul", ["f", "w"], ["fc1"])]
    graph = helper.make_graph(nodes, "embed", [helper.make_tensor_value_info("data", TensorProto.FLOAT, [1, 3, 112, 112])],
                              [helper.make_tensor_value_info("fc1", TensorProto.FLOAT, [1, dims])], [const("w", w)])
    return helper.make_model(graph)


def ultraface():
    priors = []
    for stride, sizes in ((8, (10, 16, 24)), (16, (32, 48)), (32, (64, 96)), (64, (128, 192, 256))):
        rows, cols = -(-240 // stride), -(-320 // stride)
        for r in range(rows):
            for c in range(cols):
                for m in sizes:
                    priors.append((min(max((c + 0.5) / (320 / stride), 0), 1), min(max((r + 0.5) / (240 / stride), 0), 1), m / 320, m / 240))
    priors = np.array(priors, np.float32)
    scores = np.zeros((1, len(priors), 2), np.float32)
    scores[0, :, 0] = 1
    # One face: the 128 px prior nearest the centre of the left half.
    target = np.argmin(np.abs(priors[:, 0] - 0.25) + np.abs(priors[:, 1] - 0.5) + np.abs(priors[:, 2] - 128 / 320) * 10)
    scores[0, target] = (0.05, 0.95)
    boxes = np.zeros((1, len(priors), 4), np.float32)
    nodes = [helper.make_node("ReduceMean", ["input"], ["m"], axes=[1, 2, 3], keepdims=1),
             helper.make_node("Mul", ["m", "zero"], ["z"]),
             helper.make_node("Add", ["sc", "z"], ["scores"]),
             helper.make_node("Add", ["bx", "z"], ["boxes"])]
    graph = helper.make_graph(nodes, "ultra", [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, 240, 320])],
                              [helper.make_tensor_value_info("scores", TensorProto.FLOAT, [1, len(priors), 2]),
                               helper.make_tensor_value_info("boxes", TensorProto.FLOAT, [1, len(priors), 4])],
                              [const("sc", scores), const("bx", boxes), const("zero", np.zeros((1, 1, 1), np.float32))])
    return helper.make_model(graph)


def main():
    out = sys.argv[1]
    save(scene(), out + "/scene.onnx", 400000)
    save(scrfd(), out + "/scrfd.onnx", 0)
    save(scrfd(3), out + "/three.onnx", 0)
    save(embedder(512, 7), out + "/arcface.onnx", 0)
    save(embedder(128, 11), out + "/sface.onnx", 400000)
    save(ultraface(), out + "/ultraface.onnx", 200000)


if __name__ == "__main__":
    main()
