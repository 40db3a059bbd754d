"""A small shop run, used to try the tracer: ``python shop.py [customer] [quantity]``."""

import sys
import threading

from inventory import Inventory, OutOfStock
from pricing import PriceList, apply_discount, bulk_discount


def open_shop():
    inventory = Inventory()
    inventory.add("apple", "Apple", 40)
    inventory.add("pear", "Pear", 6)
    inventory.add("plum", "Plum", 3)
    prices = PriceList({"apple": 0.5, "pear": 0.8, "plum": 1.2})
    return inventory, prices


def place_order(inventory, prices, sku, quantity):
    """Reserve and price one order line; return its cost, or None when out of stock."""
    try:
        inventory.reserve(sku, quantity)
    except OutOfStock as error:
        print(f"cannot order: {error}")
        return None
    rate = bulk_discount(quantity)
    return apply_discount(prices.price(sku) * quantity, rate)


def audit(inventory, prices, report):
    """Worker thread: value the remaining stock."""
    report["stock_value"] = round(
        sum(prices.price(sku) * item.stock for sku, item in inventory.items.items()), 2
    )


def main(argv):
    customer = argv[1] if len(argv) > 1 else "guest"
    quantity = int(argv[2]) if len(argv) > 2 else 12
    inventory, prices = open_shop()

    total = 0.0
    for sku, wanted in [("apple", quantity), ("pear", 5), ("plum", 4)]:
        cost = place_order(inventory, prices, sku, wanted)
        if cost is not None:
            total += cost
    fruit_box = ["apple", ["pear", "plum"], ["apple", ["apple"]]]
    print(f"{customer} pays {total:.2f}; a fruit box costs {prices.bundle_total(fruit_box):.2f}")

    restock = [item.sku for item in inventory.low_stock(5)]
    print(f"restock: {', '.join(restock) or 'nothing'}")

    report = {}
    worker = threading.Thread(target=audit, args=(inventory, prices, report), name="auditor")
    worker.start()
    worker.join()
    print(f"stock value: {report['stock_value']:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
