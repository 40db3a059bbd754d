"""Prices and discounts for the example shop."""


class PriceList:
    def __init__(self, prices):
        self.prices = dict(prices)

    def price(self, sku):
        return self.prices[sku]

    def bundle_total(self, bundle):
        """Price a bundle: a list of SKUs and nested bundles (recursive)."""
        total = 0
        for part in bundle:
            if isinstance(part, list):
                total += self.bundle_total(part)
            else:
                total += self.price(part)
        return total


def bulk_discount(quantity):
    """Return the discount rate for an order of ``quantity`` units."""
    if quantity >= 10:
        return 0.15
    if quantity >= 5:
        return 0.05
    return 0.0


def apply_discount(amount, rate):
    return round(amount * (1 - rate), 2)
