"""The gallery's pictures: the PNG files its scripts write, as the package draws them.

`plot_field` writes its picture to a file rather than leaving a Matplotlib figure open, so the
gallery collects the files: after each block of a script, every new PNG file in the script's
folder moves to the place the gallery keeps that block's images, and is shown below it.
"""

from __future__ import annotations

import pathlib
import shutil

from sphinx_gallery.scrapers import figure_rst


def written_pictures(block, block_vars, gallery_conf) -> str:
    folder = pathlib.Path(block_vars["src_file"]).parent
    images = []
    for picture, target in zip(sorted(folder.glob("*.png")), block_vars["image_path_iterator"]):
        shutil.move(picture, target)
        images.append(target)
    return figure_rst(images, gallery_conf["src_dir"])
