#!/usr/bin/python3
"""Models of the real recognition shapes with about their arithmetic: random-weight
convolutions (~0.5 GFLOP each) in front of the outputs. The detector's scores are planted:
four faces of 160 px at the picture positions the benchmark draws them (1280 x 960 pictures).
Usage: make_bench_models.py OUT_DIR"""
import sys
import numpy as np
import onnx
from onnx import helper, TensorProto, numpy_helper

rng = np.random.default_rng(5)


def const(name, array):
    return numpy_helper.from_array(np.asarray(array, dtype=np.asarray(array).dtype), name)


def conv_stack(inp, layers, inits, nodes, prefix):
    """layers: (in, out, stride); returns the name of the last activation."""
    x = inp
    for i, (cin, cout, stride) in enumerate(layers):
        w = (rng.standard_normal((cout, cin, 3, 3)) * 0.05).astype(np.float32)
        inits.append(const("%s_w%d" % (prefix, i), w))
        nodes.append(helper.make_node("Conv", [x, "%s_w%d" % (prefix, i)], ["%s_c%d" % (prefix, i)],
                                      strides=[stride, stride], pads=[1, 1, 1, 1]))
        nodes.append(helper.make_node("Relu", ["%s_c%d" % (prefix, i)], ["%s_r%d" % (prefix, i)]))
        x = "%s_r%d" % (prefix, i)
    return x


def finish(graph, path):
    model = helper.make_model(graph)
    model.opset_import[0].version = 13
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, path)


def scene(path):
    inits, nodes = [], []
    x = conv_stack("data", [(3, 64, 2), (64, 128, 2)], inits, nodes, "s")
    inits.append(const("fc", (rng.standard_normal((128, 1000)) * 0.05).astype(np.float32)))
    nodes += [helper.make_node("GlobalAveragePool", [x], ["g"]),
              helper.make_node("Flatten", ["g"], ["f"]),
              helper.make_node("MatMul", ["f", "fc"], ["prob"])]
    finish(helper.make_graph(nodes, "scene", [helper.make_tensor_value_info("data", TensorProto.FLOAT, [1, 3, 224, 224])],
                             [helper.make_tensor_value_info("prob", TensorProto.FLOAT, [1, 1000])], inits), path)


def detector(path):
    inits, nodes = [], []
    x = conv_stack("input.1", [(3, 32, 2), (32, 32, 2)], inits, nodes, "d")
    inits.append(const("zero", np.array(0.0, np.float32)))
    nodes += [helper.make_node("ReduceMean", [x], ["m"], keepdims=0),
              helper.make_node("Mul", ["m", "zero"], ["z"])]
    outs = []
    sizes = {8: 12800, 16: 3200, 32: 800}
    faces = [(128, 128), (448, 128), (128, 352), (448, 352)]  # canvas centres, stride 32
    for kind, width in (("score", 1), ("bbox", 4), ("kps", 10)):
        for stride, a in sizes.items():
            value = np.zeros((a, width), np.float32)
            if stride == 32:
                for cx, cy in faces:
                    j = 2 * ((cy // 32) * 20 + cx // 32)
                    if kind == "score":
                        value[j] = 0.9
                    elif kind == "bbox":
                        value[j] = 40.0 / 32
                    else:
                        value[j] = np.array([-15, -10, 15, -10, 0, 2, -11, 17, 11, 17], np.float32) / 32
            name = "%s_%d" % (kind, stride)
            inits.append(const(name + "_c", value))
            nodes.append(helper.make_node("Add", [name + "_c", "z"], [name]))
            outs.append((name, [a, width]))
    order = ["score_8", "score_16", "score_32", "bbox_8", "bbox_16", "bbox_32", "kps_8", "kps_16", "kps_32"]
    shapes = dict(outs)
    finish(helper.make_graph(nodes, "det", [helper.make_tensor_value_info("input.1", TensorProto.FLOAT, [1, 3, 640, 640])],
                             [helper.make_tensor_value_info(n, TensorProto.FLOAT, shapes[n]) for n in order], inits), path)


def embedder(path):
    inits, nodes = [], []
    x = conv_stack("data", [(3, 64, 1), (64, 128, 2)], inits, nodes, "e")
    inits.append(const("fc", (rng.standard_normal((128, 512)) * 0.05).astype(np.float32)))
    nodes += [helper.make_node("GlobalAveragePool", [x], ["g"]),
              helper.make_node("Flatten", ["g"], ["f"]),
              helper.make_node("MatMul", ["f", "fc"], ["fc1"])]
    finish(helper.make_graph(nodes, "embed", [helper.make_tensor_value_info("data", TensorProto.FLOAT, [1, 3, 112, 112])],
                             [helper.make_tensor_value_info("fc1", TensorProto.FLOAT, [1, 512])], inits), path)


out = sys.argv[1]
scene(out + "/scene.onnx")
detector(out + "/det.onnx")
embedder(out + "/embed.onnx")
