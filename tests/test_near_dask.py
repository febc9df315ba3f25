"""A folder hashed in parts on a Dask cluster of worker processes (Debian's
python3-distributed), the records written into the data directory's cache,
then the split: the same clusters as one run that hashes everything itself,
and no picture decoded by the split."""
from __future__ import print_function

import os
import re

from tests import support
from tests.support import splitmaker

try:
    import distributed
except ImportError as missing:
    distributed = None
    WHY = str(missing)


def hash_part(paths):
    """What each worker runs: the records of its part of the folder."""
    import data.splitmaker
    return data.splitmaker.hash_images(paths, jobs=1)


SPLIT_CHILD = r'''
import sys
import data.splitmaker as splitmaker
splitmaker.make_data_files(sys.argv[1], 0.7, 0.3, None, duplicates='near', seed=5)
'''


class DaskTest(support.TempDirTest):

    def setUp(self):
        super(DaskTest, self).setUp()
        if distributed is None:
            self.skipTest('Dask (distributed) missing: ' + WHY)
        self.maker = support.image_maker(self)

    def make_data(self, name):
        data_dir = self.make_tree([], root=os.path.join(self.tmp, name))
        images = os.path.join(data_dir, 'dataset', 'JPEGImages')
        for seed in range(40):
            support.make_picture(self.maker, os.path.join(images, 'p%02d.jpg' % seed), seed)
            if seed % 4 == 0:
                support.make_picture(self.maker, os.path.join(images, 'p%02d small.jpg' % seed),
                                     seed, 160, 120, 'jpg', 60)
                support.make_picture(self.maker, os.path.join(images, 'p%02d.png' % seed), seed,
                                     format='png')
        support.settle(images, self.tmp)
        return data_dir, images

    def split(self, data_dir):
        """The split run in a child; its report of the scan's stages."""
        rc, out, err = support.run_python(SPLIT_CHILD, args=[data_dir],
                                          env={'SPLITMAKER_SCAN_TIMES': '1'})
        self.assertEqual(rc, 0, err)
        return out, err

    def test_records_made_on_a_cluster_give_the_clusters_of_one_run(self):
        alone, _ = self.make_data('alone')
        self.split(alone)
        parted, images = self.make_data('parted')
        paths = sorted(os.path.join(images, n) for n in os.listdir(images))
        parts = [paths[i::4] for i in range(4)]
        # The workers are processes of their own: they import the module
        # under test from the same package root.
        path = os.environ.get('PYTHONPATH')
        os.environ['PYTHONPATH'] = os.pathsep.join([support.PACKAGE_ROOT, support.ROOT])
        try:
            # Its scratch space in the test's own directory.
            cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                               dashboard_address=None, local_directory=self.tmp)
            client = distributed.Client(cluster)
            try:
                records = sum(client.gather(client.map(hash_part, parts)), [])
            finally:
                client.close()
                cluster.close()
        finally:
            if path is None:
                del os.environ['PYTHONPATH']
            else:
                os.environ['PYTHONPATH'] = path
        self.assertEqual(len(records), len(paths))
        self.assertNotIn(None, records)
        self.assertEqual(splitmaker.write_hashes(parted, records), len(paths))
        out, err = self.split(parted)
        # Nothing read to hash, everything from the cache.
        self.assertTrue(re.search(r'\(0 files read, %d from the cache\)' % len(paths), err), err)
        read = lambda d: support.read_bytes(os.path.join(support.txt_dir(d), 'duplicates.txt'))
        self.assertEqual(read(parted), read(alone))
        self.assertEqual(read(alone).count(b'\n\n'), 9)


if __name__ == '__main__':
    import unittest
    unittest.main()
