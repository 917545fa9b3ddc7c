"""Fields and outputs on disk: reading a field or a points table, writing a field, the merged
points and any file the package writes, each through one durable, atomic write."""
