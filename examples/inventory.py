"""Stock keeping for the example shop."""


class OutOfStock(Exception):
    """Raised when an order asks for more units than the shop has."""

    def __init__(self, sku, wanted, available):
        super().__init__(f"{sku}: wanted {wanted}, only {available} left")
        self.sku = sku
        self.wanted = wanted
        self.available = available


class Item:
    def __init__(self, sku, name, stock):
        self.sku = sku
        self.name = name
        self.stock = stock

    def __repr__(self):
        return f"Item({self.sku!r}, stock={self.stock})"


class Inventory:
    def __init__(self):
        self.items = {}

    def add(self, sku, name, stock):
        self.items[sku] = Item(sku, name, stock)
        return self.items[sku]

    def reserve(self, sku, quantity):
        """Take ``quantity`` units of ``sku`` out of stock, or raise OutOfStock."""
        item = self.items[sku]
        if quantity > item.stock:
            raise OutOfStock(sku, quantity, item.stock)
        item.stock -= quantity
        return item.stock

    def low_stock(self, threshold):
        """Yield the items whose stock is below ``threshold``, by SKU."""
        for sku in sorted(self.items):
            item = self.items[sku]
            if item.stock < threshold:
                yield item
