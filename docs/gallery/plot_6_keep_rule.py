"""
The keep rule at one junction, by tolerance
===========================================

Two crop rows of one line, (1, 1) from x = 0 to 10 and (2, 1) from x = 9 to 20, overlap between
9 and 10; the junction midpoint lies at x = 9.5. Each row drops its own points on the far side of
the midpoint, where the other row carries on, with the tolerance as a margin: a positive one
lets both rows keep a strip about twice its width around the midpoint, 0 stops each row exactly
there, a negative one keeps no point of either row in such a strip. Here the merge is the
module's own call, once per tolerance, and Matplotlib draws what each row kept.
"""

import matplotlib.pyplot as plt
import numpy as np

import _native

nan = np.nan
connected_crop_rows = np.array([
    [0, 1, 1, 2, 1, nan, nan, nan, nan, nan, nan],
    [1, 2, 1, 1, 1, nan, nan, nan, nan, nan, nan],
])
row_information = np.array([
    [1, 0, 0, 0, 1, 0, 0, 10, 0, 5, 0],
    [2, 0, 0, 0, 1, 9, 0, 20, 0, 14.5, 0],
])
x = np.r_[np.arange(0, 10.01, 0.1), np.arange(9, 20.01, 0.1)]
row = np.repeat([1.0, 2.0], [101, 111])
points_in_rows = np.column_stack([row, np.ones_like(x), x, np.zeros_like(x), np.arange(len(x))])

tolerances = (0.3, 0.1, 0.0, -0.2)
figure, axes = plt.subplots(len(tolerances), 1, figsize=(8, 5), sharex=True, layout="constrained")
for ax, tolerance in zip(axes, tolerances):
    merged = _native.merge_points_removing_overlap(
        connected_crop_rows, points_in_rows, row_information, tolerance=tolerance, num_threads=1
    )
    kept = np.isin(np.arange(len(x)), merged[:, 4].astype(int))
    for key, height, colours in ((1, 1.0, ("#1f4e9c", "#e69f00")), (2, 0.0, ("#6fa8dc", "#d55e00"))):
        mine = row == key
        ax.scatter(x[mine & kept], np.full((mine & kept).sum(), height), s=12, color=colours[0])
        ax.scatter(x[mine & ~kept], np.full((mine & ~kept).sum(), height), s=12, color=colours[1], marker="x")
    ax.axvline(9.5, color="#cc79a7", linewidth=1)
    ax.set_xlim(7.5, 11.5)
    ax.set_ylim(-0.6, 1.6)
    ax.set_yticks([1.0, 0.0], ["row (1, 1)", "row (2, 1)"])
    ax.set_title(f"tolerance {tolerance}: {int(kept.sum())} of {len(x)} points kept", fontsize=9, loc="left")
axes[-1].set_xlabel("x (the junction midpoint at 9.5; dots kept, crosses dropped)")
plt.show()
