#!/usr/bin/python3
"""Small ONNX models for the exposure runtime tests, written into the folder given.

Each takes [1, 3, 256, 256] float tensors. valid.onnx computes
predicted_ev = 2 * (mean(reference) - mean(shot)), so a correct answer shows the
inputs arrive in order (shot first) and the output is read; the others each break one
thing the runtime must notice. garbage.onnx is not a model at all.
"""
import os
import random
import sys

import onnx
from onnx import TensorProto, helper

SHAPE = [1, 3, 256, 256]


def tensor_input(name):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, SHAPE)


def scalar_means(inputs):
    """ReduceMean of every input down to shape [1]."""
    nodes = []
    for name in inputs:
        nodes.append(helper.make_node("ReduceMean", [name], [name + "_mean4"], keepdims=1))
        nodes.append(helper.make_node("Reshape", [name + "_mean4", "shape1"], [name + "_mean"]))
    return nodes


def model(inputs, body, output_name="predicted_ev", output_type=TensorProto.FLOAT, output_shape=(1,),
          initializers=()):
    shape1 = helper.make_tensor("shape1", TensorProto.INT64, [1], [1])
    graph = helper.make_graph(
        scalar_means(inputs) + body,
        "exposure_test",
        [tensor_input(name) for name in inputs],
        [helper.make_tensor_value_info(output_name, output_type, list(output_shape))],
        initializer=[shape1, *initializers],
    )
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="exposure tests")
    m.ir_version = 8
    onnx.checker.check_model(m)
    return m


def seq_model(two):
    """predicted_ev is a sequence holding the answer, not a tensor."""
    shape1 = helper.make_tensor("shape1", TensorProto.INT64, [1], [1])
    graph = helper.make_graph(
        scalar_means(["shot", "reference"]) + difference("scaled")
        + [helper.make_node("SequenceConstruct", ["scaled"], ["predicted_ev"])],
        "exposure_test",
        [tensor_input("shot"), tensor_input("reference")],
        [helper.make_tensor_sequence_value_info("predicted_ev", TensorProto.FLOAT, [1])],
        initializer=[shape1, two],
    )
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="exposure tests")
    m.ir_version = 8
    onnx.checker.check_model(m)
    return m


def const(name, values, dims=None, dtype=TensorProto.FLOAT):
    return helper.make_tensor(name, dtype, [len(values)] if dims is None else dims, values)


def difference(out="predicted_ev"):
    """out = 2 * (reference_mean - shot_mean)."""
    return [
        helper.make_node("Sub", ["reference_mean", "shot_mean"], ["diff"]),
        helper.make_node("Mul", ["diff", "two"], [out]),
    ]


def main(folder):
    os.makedirs(folder, exist_ok=True)
    two = const("two", [2.0])
    models = {
        "valid": model(["shot", "reference"], difference(), initializers=[two]),
        "one_input": model(["shot"], [helper.make_node("Identity", ["shot_mean"], ["predicted_ev"])]),
        "three_inputs": model(
            ["shot", "reference", "extra"],
            [
                helper.make_node("Sub", ["reference_mean", "shot_mean"], ["diff"]),
                helper.make_node("Add", ["diff", "extra_mean"], ["predicted_ev"]),
            ],
        ),
        "nan_output": model(
            ["shot", "reference"],
            difference("scaled") + [helper.make_node("Add", ["scaled", "nan"], ["predicted_ev"])],
            initializers=[two, const("nan", [float("nan")])],
        ),
        "renamed_output": model(["shot", "reference"], difference("ev"), output_name="ev", initializers=[two]),
        "int_output": model(
            ["shot", "reference"],
            difference("scaled") + [helper.make_node("Cast", ["scaled"], ["predicted_ev"], to=TensorProto.INT64)],
            output_type=TensorProto.INT64,
            initializers=[two],
        ),
        # A float tensor of no elements.
        "empty_output": model(
            ["shot", "reference"],
            difference("scaled") + [helper.make_node("ConstantOfShape", ["zero_shape"], ["predicted_ev"],
                                                     value=helper.make_tensor("v", TensorProto.FLOAT, [1], [0.0]))],
            output_shape=(0,),
            initializers=[two, const("zero_shape", [0], dtype=TensorProto.INT64)],
        ),
        # A sequence holding the answer: an output that is no tensor.
        "sequence_output": seq_model(two),
    }
    for name, m in models.items():
        onnx.save(m, os.path.join(folder, name + ".onnx"))
    rng = random.Random(20)
    with open(os.path.join(folder, "garbage.onnx"), "wb") as f:
        f.write(bytes(rng.randrange(256) for _ in range(4096)))


if __name__ == "__main__":
    main(sys.argv[1])
