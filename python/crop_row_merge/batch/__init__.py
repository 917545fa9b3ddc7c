"""Many fields on Dask's distributed scheduler: the batch's plan and its tasks, the cluster it runs
on, and its summary."""
