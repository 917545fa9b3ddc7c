"""
A field in UTM coordinates, built from its points
=================================================

A field team's points alone, 60 lines 0.75 m apart at 28 degrees near x = 500,000 m,
y = 5,700,000 m, each point labelled with its crop row. ``build_field`` finds each crop row's ends
and its neighbours, as ``crop-row-merge connect`` does, and ``merge_points`` would merge them;
here ``plot_field`` draws the built field. Where the lines lie too close to tell apart at the
whole field's scale, a panel beside it shows a stretch of five of them; the axes count from the
field's lower-left corner, whose own coordinates the caption gives.
"""

import crop_row_merge as crm
from sample_points import sample_points  # examples/sample_points.py in the checkout

points = sample_points(utm=True)[:, :4]  # the keys, x and y: a detector's output
field = crm.build_field(points)
crm.plot_field(field, "utm-field.png", tolerance=0.1)
