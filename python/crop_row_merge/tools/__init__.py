"""What is built around the merge: a field from labelled points, what each junction of a field
dropped, and the picture of a field before and after its merge."""
