"""
The sample field
================

The field of the main job (``scripts/sample``): 10 lines of 8 crop rows, 1,000 points each,
every other crop row of a line set 0.3 to the side. Kept points are blue, dropped points orange;
the crop rows of a line take two shades of each in turn, so that the two rows of a junction show
apart. Below the whole field, enlarged, the two junctions that lost the most (A, B) and the two
whose rows both kept the most (C, D).
"""

import crop_row_merge as crm
from synthetic_field import make_field  # examples/synthetic_field.py in the checkout

field = make_field(lines=10, rows_per_line=8, points_per_row=1000, stagger=0.3)
crm.plot_field(field, "sample-field.png", tolerance=0.1)
