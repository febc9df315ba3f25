"""Images for the near-duplicate tests and benchmark, made here: distinct
procedural pictures (textures, gradients with shapes, noise at several
scales, mixtures of them) and the copies a dataset gathers of one picture
(re-encodes, resizes, a brightness shift, a PNG of a JPEG). Needs PIL and
numpy; every picture is a function of its seed."""
from __future__ import division

import io

import numpy
from PIL import Image, ImageDraw

KINDS = ('texture', 'shapes', 'noise', 'mixed')


def _noise(rng, width, height, scale):
    """Smooth noise: random values on a coarse grid, resized up."""
    cells = numpy.uint8(rng.randint(0, 256, (max(2, height // scale), max(2, width // scale))))
    return numpy.asarray(Image.fromarray(cells).resize((width, height), Image.BICUBIC),
                         dtype=numpy.float64)


def _texture(rng, width, height):
    y, x = numpy.mgrid[0:height, 0:width].astype(numpy.float64)
    out = numpy.zeros((height, width))
    for _ in range(rng.randint(3, 7)):
        fx, fy = rng.uniform(-0.12, 0.12, 2)
        out += rng.uniform(20, 60) * numpy.sin(fx * x + fy * y + rng.uniform(0, 6.3))
    return out - out.min()


def _shapes(rng, width, height):
    image = Image.new('L', (width, height), int(rng.randint(0, 256)))
    draw = ImageDraw.Draw(image)
    for _ in range(rng.randint(4, 12)):
        x0, x1 = sorted(rng.randint(0, width, 2))
        y0, y1 = sorted(rng.randint(0, height, 2))
        fill = int(rng.randint(0, 256))
        shape = rng.randint(3)
        if shape == 0:
            draw.rectangle([x0, y0, x1, y1], fill=fill)
        elif shape == 1:
            draw.ellipse([x0, y0, x1, y1], fill=fill)
        else:
            points = [(int(rng.randint(0, width)), int(rng.randint(0, height))) for _ in range(3)]
            draw.polygon(points, fill=fill)
    return numpy.asarray(image, dtype=numpy.float64)


def distinct_image(seed, width=500, height=375):
    """An RGB picture of one of the kinds, different for every seed."""
    rng = numpy.random.RandomState(seed)
    kind = KINDS[seed % len(KINDS)]
    channels = []
    for _ in range(3):
        if kind == 'texture':
            plane = _texture(rng, width, height)
        elif kind == 'shapes':
            plane = _shapes(rng, width, height)
        elif kind == 'noise':
            plane = _noise(rng, width, height, int(rng.choice([4, 12, 32, 80])))
        else:
            plane = 0.5 * _shapes(rng, width, height) + 0.5 * _noise(
                rng, width, height, int(rng.choice([8, 40])))
        channels.append(plane)
    rgb = numpy.stack(channels, axis=2)
    rgb = (rgb - rgb.min()) * (255.0 / max(1e-9, rgb.max() - rgb.min()))
    return Image.fromarray(numpy.uint8(rgb), 'RGB')


def encoded(image, format, **options):
    out = io.BytesIO()
    image.save(out, format, **options)
    return out.getvalue()


def copies(image):
    """The copies of one picture that must join it, by name: each the bytes
    of a file. The first, 'original', is the picture as a JPEG of quality 90."""
    original = encoded(image, 'JPEG', quality=90)
    decoded = Image.open(io.BytesIO(original))
    decoded.load()
    width, height = image.size
    return [
        ('original', original, 'jpg'),
        ('quality95', encoded(decoded, 'JPEG', quality=95), 'jpg'),
        ('quality75', encoded(decoded, 'JPEG', quality=75), 'jpg'),
        ('quality50', encoded(decoded, 'JPEG', quality=50), 'jpg'),
        ('half', encoded(decoded.resize((width // 2, height // 2), Image.BILINEAR), 'JPEG',
                         quality=90), 'jpg'),
        ('double', encoded(decoded.resize((width * 2, height * 2), Image.BICUBIC), 'JPEG',
                           quality=90), 'jpg'),
        ('brighter', encoded(decoded.point(lambda v: min(255, v + 24)), 'JPEG', quality=90),
         'jpg'),
        ('png', encoded(decoded, 'PNG'), 'png'),
    ]


def low_detail_images(width=500, height=375):
    """Pictures of little detail: flat, black, plain gradients (the one
    across a turn of the one down)."""
    ramp = numpy.tile(numpy.linspace(0, 255, width), (height, 1))
    vertical = numpy.tile(numpy.linspace(30, 220, height)[:, None], (1, width))
    return [
        ('black', Image.new('RGB', (width, height), (0, 0, 0))),
        ('gray', Image.new('RGB', (width, height), (128, 128, 128))),
        ('white', Image.new('RGB', (width, height), (255, 255, 255))),
        ('blue', Image.new('RGB', (width, height), (20, 40, 200))),
        ('ramp', Image.fromarray(numpy.uint8(ramp)).convert('RGB')),
        ('vertical', Image.fromarray(numpy.uint8(vertical)).convert('RGB')),
    ]
