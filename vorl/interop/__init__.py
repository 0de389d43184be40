"""Hand-off of sampled batches to other libraries.

``vorl.interop.torch`` (PyTorch tensors) and ``vorl.interop.pyg``
(PyTorch Geometric ``HeteroData``). torch and torch_geometric are optional
(``pip install 'vorl[torch]'``) and imported only when these are used;
importing ``vorl`` or this package never imports them.
"""
