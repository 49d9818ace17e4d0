#!/usr/bin/env python3
"""Regenerates the seed corpus of model_fuzzer: model files in the text format
and in "AVM1", valid ones and one per kind of damage, named by what they hold."""

import os
import struct

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "model_corpus")

CAT_TREE = (
    "num_leaves=3\nnum_cat=1\nsplit_feature=1 0\nthreshold=0 0.5\ndecision_type=1 10\n"
    "left_child=-1 -2\nright_child=1 -3\nleaf_value=0.1 0.2 0.3\ncat_boundaries=0 1\n"
    "cat_threshold=9\nis_linear=0\nshrinkage=1\n"
)
HEADER = "tree\nversion=v3\nnum_class=1\nmax_feature_idx=2567\nobjective=binary sigmoid:1\n\n"


def text_model(*blocks, end=True):
    body = "".join("Tree=%d\n%s\n" % (i, b) for i, b in enumerate(blocks))
    return (HEADER + body + ("end of trees\n" if end else "")).encode()


def avm(trees, name=b"seed", objective=b"binary sigmoid:1", sigmoid=1.0, max_feature=2567,
        num_class=1, average=0, count=None, magic=b"AVM1\0\0\0\1", trailing=b""):
    out = magic + struct.pack("<I", len(name)) + name + struct.pack("<I", len(objective))
    out += objective + struct.pack("<dii", sigmoid, max_feature, num_class)
    out += struct.pack("<BI", average, len(trees) if count is None else count)
    for t in trees:
        out += struct.pack("<i", t["num_leaves"])
        for key, fmt in (("split_feature", "i"), ("threshold", "d"), ("decision_type", "B"),
                         ("left_child", "i"), ("right_child", "i"), ("leaf_value", "d"),
                         ("cat_boundaries", "i"), ("cat_threshold", "I")):
            items = t.get(key, [])
            out += struct.pack("<I", len(items)) + struct.pack("<%d%s" % (len(items), fmt), *items)
    return out + trailing


def cat_tree(**changes):
    tree = dict(num_leaves=3, split_feature=[1, 0], threshold=[0.0, 0.5], decision_type=[1, 10],
                left_child=[-1, -2], right_child=[1, -3], leaf_value=[0.1, 0.2, 0.3],
                cat_boundaries=[0, 1], cat_threshold=[9])
    tree.update(changes)
    return tree


CONSTANT = dict(num_leaves=1, leaf_value=[0.25])

SEEDS = {
    "text_valid_two_trees": text_model("num_leaves=1\nleaf_value=0.25\n", CAT_TREE),
    "text_unclosed_last_tree": text_model("num_leaves=1\nleaf_value=0.25\n", CAT_TREE, end=False),
    "text_crlf": text_model(CAT_TREE).replace(b"\n", b"\r\n"),
    "text_average_output": (HEADER + "average_output\n").encode()
    + text_model("num_leaves=1\nleaf_value=1\n", "num_leaves=1\nleaf_value=-1\n")[len(HEADER):],
    "text_linear_tree": text_model(CAT_TREE.replace("is_linear=0", "is_linear=1")),
    "text_cycle_to_root": text_model(CAT_TREE.replace("left_child=-1 -2", "left_child=-1 0")),
    "text_child_out_of_range": text_model(CAT_TREE.replace("right_child=1 -3", "right_child=1 -9")),
    "text_category_words_beyond": text_model(CAT_TREE.replace("cat_boundaries=0 1",
                                                              "cat_boundaries=0 5")),
    "text_reversed_category_set": text_model(CAT_TREE.replace("cat_boundaries=0 1",
                                                              "cat_boundaries=1 0")),
    "text_unreadable_list": text_model(CAT_TREE.replace("leaf_value=0.1 0.2 0.3",
                                                        "leaf_value=0.1,0.2,0.3")),
    "text_nonfinite_values": text_model(CAT_TREE.replace("threshold=0 0.5", "threshold=0 nan")
                                      .replace("leaf_value=0.1 0.2 0.3", "leaf_value=inf -inf 1e400")),
    "text_feature_beyond_max": text_model(CAT_TREE.replace("split_feature=1 0",
                                                           "split_feature=1 2568")),
    "avm_valid_two_trees": avm([CONSTANT, cat_tree()]),
    "avm_trailing_bytes": avm([cat_tree()], trailing=b"trailing"),
    "avm_stored_sigmoid": avm([CONSTANT], sigmoid=2.0, average=7),
    "avm_magic_only": b"AVM1\0\0\0\1",
    "avm_zero_trees": avm([]),
    "avm_other_version": avm([CONSTANT], magic=b"AVM1\0\0\0\2"),
    "avm_tree_count_huge": avm([CONSTANT], count=0xFFFFFFFF),
    "avm_list_count_huge": avm([], count=1) + struct.pack("<iI", 2, 0xFFFFFFFF) + bytes(32),
    "avm_truncated_tree": avm([cat_tree()])[:-7],
    "avm_cycle": avm([cat_tree(right_child=[1, 1])]),
    "avm_leaf_reached_twice": avm([cat_tree(left_child=[-1, -1])]),
    "avm_category_set_beyond": avm([cat_tree(threshold=[1.0, 0.5])]),
    "avm_negative_category_start": avm([cat_tree(cat_boundaries=[-1, 1])]),
    "avm_constant_with_junk_lists": avm([dict(CONSTANT, left_child=[99], cat_boundaries=[-5])]),
}

os.makedirs(OUT, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
