"""
A field taller than wide
========================

Lines running north, the field about twice as tall as wide: the overview goes down the left,
the stretch of five lines and the four junctions beside it. A panel that would show more points
than it has pixels draws them as an image of its pixels, each pixel the colour of what became of
its points (a dropped point over a kept one), so a field of ten million points is drawn in
seconds; this one has 200,000.
"""

import crop_row_merge as crm
from synthetic_field import make_field  # examples/synthetic_field.py in the checkout

field = make_field(40, 50, 100, row_length=20.0, overlap=0.6, line_spacing=0.75, noise=0.03, direction=(0.0, 1.0))
crm.plot_field(field, "north-south-field.png", tolerance=0.1)
