"""
The tutorial's field
====================

The points the tutorial makes: four plant lines 0.75 m apart in UTM metres, each found as three
crop rows of 10 m that overlap by 1 m, with the team's own column names and text keys. The
package builds the field from the points alone and draws it before and after its merge.
"""

import numpy as np
import pandas as pd

import crop_row_merge as crm

rng = np.random.default_rng(7)
rows = []
for line in range(4):
    for segment in range(3):
        start = segment * 9.0
        along = rng.uniform(start, start + 10.0, 150)
        across = line * 0.75 + rng.normal(0.0, 0.02, 150)
        rows.append(pd.DataFrame({
            "line": f"L{line}", "segment": segment,
            "easting": 500_000 + along, "northing": 5_700_000 + across,
            "confidence": rng.uniform(0.5, 1.0, 150).round(2),
        }))
points = pd.concat(rows, ignore_index=True)
OWN = {"row_key_1": "line", "row_key_2": "segment", "x": "easting", "y": "northing"}
crm.plot_field(crm.build_field(points, columns=OWN), "tutorial-field.png")
