"""
Placeholder third points
========================

The UTM field again, its third points (columns 9 and 10 of ``row_information``) set to the
placeholder (0, 0). Each placeholder wins the search for its row's far end, and the foot point of
every junction then lies beyond the row's near end, where a row keeps its points as behind a gap:
the merge keeps every point, each overlap twice, and the junctions' lengths tell it, both rows
keeping nearly the whole overlap of 0.6 m where a sound merge keeps about 0.2 m twice. The merge
warns of the placeholders, as every merge of the package does.
"""

import warnings

import crop_row_merge as crm
from sample_points import UTM, UTM_ORIGIN  # examples/ in the checkout
from synthetic_field import make_field  # examples/synthetic_field.py in the checkout

field = make_field(**UTM)
field["points_in_rows"][:, 2:4] += UTM_ORIGIN
field["row_information"][:, 5:9] += [*UTM_ORIGIN, *UTM_ORIGIN]
field["row_information"][:, 9:11] = 0.0
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always", crm.FieldWarning)
    crm.plot_field(field, "broken-field.png", tolerance=0.1)
for warning in caught:
    print(warning.message)
